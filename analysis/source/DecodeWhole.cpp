// SPDX-License-Identifier: MIT
// A compressed log decoded whole into private memory drawn from the budget.
#include "source/StringList.h"

#include "source/Bytes.h"
#include "source/Decompress.h"
#include "Parallel.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <utility>

namespace varnoki {

namespace {

// Decoded bytes go into a private buffer that grows in place and draws from
// the memory budget, so a decompression bomb fails like exhausted memory.
// Nothing after the first NUL is text, so the bytes after it are decoded (a
// stream that does not decode still fails) but not kept: a stream of zeros
// needs no memory however long it is.
//
// With a progress, it hears how far the decoder has read and stops it when
// the progress is cancelled (ECancelled): at the decoder's first report of
// its input after a piece of output, or, where the decoder gives none, at its
// next call for room. It then gives room in steps, so that those calls come
// every few megabytes of output.
class BufferSink final : public decompress::Sink {
public:
    explicit BufferSink(std::size_t compressed, TProgress* progress = nullptr)
        : compressed_(compressed), progress_(progress),
          buffer_(std::make_unique<PrivateBytes>(std::size_t{1} << 20)) {
        if (progress_ != nullptr) {
            progress_->Restart(compressed);
        }
    }

    char* Room(std::size_t atLeast, std::size_t& got) override {
        if (progress_ != nullptr && unreported_) {
            progress_->ThrowIfCancelled();
        }
        if (ended_) {
            if (scratch_ == nullptr || scratch_->capacity < atLeast) {
                scratch_.reset();
                scratch_ = std::make_unique<PrivateBytes>(std::max(atLeast, std::size_t{1} << 20));
            }
            got = scratch_->capacity;
            if (progress_ != nullptr) {
                got = std::min(got, std::max(atLeast, kStep));
            }
            return scratch_->buffer;
        }
        if (buffer_->capacity - buffer_->size < atLeast) {
            std::size_t cap = buffer_->capacity;
            while (cap - buffer_->size < atLeast) {
                cap = cap > SIZE_MAX / 2 ? SIZE_MAX : cap * 2;
            }
            buffer_->Grow(cap);
        }
        got = buffer_->capacity - buffer_->size;
        if (progress_ != nullptr) {
            got = std::min(got, std::max(atLeast, kStep));
        }
        return buffer_->buffer + buffer_->size;
    }
    void Commit(std::size_t written) override {
        unreported_ = true;
        if (ended_) {
            return;
        }
        const char* fresh = buffer_->buffer + buffer_->size;
        const void* nul = std::memchr(fresh, '\0', written);
        if (nul == nullptr) {
            buffer_->size += written;
            return;
        }
        buffer_->size += static_cast<std::size_t>(static_cast<const char*>(nul) - fresh) + 1;
        ended_ = true;
    }
    void Read(std::size_t consumed) override {
        unreported_ = false;
        if (progress_ == nullptr) {
            return;
        }
        if (consumed > reported_) {
            progress_->Add(consumed - reported_);
            reported_ = consumed;
        }
        progress_->ThrowIfCancelled();
    }
    // A hint from the stream itself: believed up to a bound, as a lying
    // header must not reserve more than the input could plausibly hold, and
    // only where the budget has room for it (the bytes may yet end sooner).
    void Expect(std::size_t bytes) override {
        const std::size_t bound = compressed_ > SIZE_MAX / 64 ? SIZE_MAX : compressed_ * 64;
        const std::size_t want = std::min(bytes, bound);
        if (want > buffer_->capacity) {
            try {
                buffer_->Grow(want);
            } catch (const std::bad_alloc&) {
            }
        }
    }
    std::unique_ptr<PrivateBytes> Take() { return std::move(buffer_); }

private:
    static constexpr std::size_t kStep = std::size_t{4} << 20;

    std::size_t compressed_;
    TProgress* progress_;
    std::size_t reported_ = 0; // input bytes told to the progress
    bool unreported_ = false;  // output committed since the last Read
    std::unique_ptr<PrivateBytes> buffer_;
    std::unique_ptr<PrivateBytes> scratch_; // takes what follows the NUL
    bool ended_ = false;                    // a NUL has been kept
};

} // namespace

// The bytes of a compressed log decoded, told apart by their first bytes;
// any other bytes as they are.
std::unique_ptr<TStringList::Bytes>
TStringList::Decoded(std::unique_ptr<Bytes> bytes, const std::string& name, TProgress* progress) {
    const std::string_view all(bytes->data, bytes->size);
    const decompress::Format format = decompress::Detect(all.substr(0, 8));
    if (format == decompress::Format::None) {
        return bytes;
    }
    BufferSink sink(all.size(), progress);
    try {
        decompress::Decode(format, all, sink, parallel::Workers(all.size(), std::size_t{8} << 20));
    } catch (const decompress::DecodeError& e) {
        if (bytes->Damaged()) {
            throw EFOpenError(name, OpenFailure::Shrunk);
        }
        throw EFOpenError(name, OpenFailure::Corrupt, 0, e.what());
    }
    if (bytes->Damaged()) {
        throw EFOpenError(name, OpenFailure::Shrunk);
    }
    if (const OpenFailure change = bytes->Change(); change != OpenFailure::Other) {
        throw EFOpenError(name, change);
    }
    return sink.Take();
}

} // namespace varnoki
