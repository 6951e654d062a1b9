// SPDX-License-Identifier: MIT
// The zstd codec: libzstd, frames of stated size side by side, others streamed.
//
// Frames whose headers state their content size are laid out before decoding
// and decoded side by side, straight into their places; others (no stated
// size, or a claim too large to ask for before decoding) stream on the calling
// thread. Skippable frames are passed over.
#include "Codec.h"

#include "Parallel.h"

#define ZSTD_STATIC_LINKING_ONLY // ZSTD_createDCtx_advanced: the budget allocator
#include <zstd.h>
#include <zstd_errors.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <exception>
#include <memory>
#include <new>
#include <string>
#include <utility>
#include <vector>

namespace varnoki::decompress::codec::zstd {

namespace {

// A private buffer drawn from the budget, for output whose place is not
// known until what comes before it is decoded: a frame of unstated size
// decoded beside others. It holds at most `limit` bytes; past that, Room
// throws ScratchFull, and the frame is decoded again straight into the sink.
struct ScratchFull {};

class Scratch : public Sink {
public:
    explicit Scratch(std::size_t limit) : limit_(limit) {}
    Scratch(Scratch&& other) noexcept
        : data_(std::exchange(other.data_, nullptr)), capacity_(std::exchange(other.capacity_, 0)),
          used_(std::exchange(other.used_, 0)), limit_(other.limit_) {}
    Scratch& operator=(Scratch&&) = delete;
    ~Scratch() override { BudgetFree(data_); }

    char* Room(std::size_t atLeast, std::size_t& got) override {
        if (capacity_ - used_ < atLeast) {
            if (atLeast > limit_ - used_) {
                throw ScratchFull();
            }
            const std::size_t capacity = std::min(std::max(used_ + atLeast, capacity_ * 2), limit_);
            char* data = static_cast<char*>(BudgetAlloc(capacity));
            if (data == nullptr) {
                throw std::bad_alloc();
            }
            if (used_ > 0) {
                std::memcpy(data, data_, used_);
            }
            BudgetFree(data_);
            data_ = data;
            capacity_ = capacity;
        }
        got = capacity_ - used_;
        return data_ + used_;
    }
    void Commit(std::size_t written) override { used_ += written; }
    std::string_view Bytes() const { return {data_, used_}; }
    // Empties the buffer and keeps its memory for the next use.
    void Clear() { used_ = 0; }

private:
    char* data_ = nullptr;
    std::size_t capacity_ = 0;
    std::size_t used_ = 0;
    std::size_t limit_;
};

void* ZstdAlloc(void*, std::size_t size) {
    return BudgetAlloc(size);
}

void ZstdFree(void*, void* p) {
    BudgetFree(p);
}

struct ZstdDCtxFree {
    void operator()(ZSTD_DCtx* d) const noexcept { ZSTD_freeDCtx(d); }
};
using ZstdDCtx = std::unique_ptr<ZSTD_DCtx, ZstdDCtxFree>;

ZstdDCtx NewZstdDCtx() {
    ZstdDCtx d(ZSTD_createDCtx_advanced(ZSTD_customMem{ZstdAlloc, ZstdFree, nullptr}));
    if (!d) {
        throw std::bad_alloc();
    }
    return d;
}

[[noreturn]] void ZstdFail(std::size_t rc, std::size_t frame) {
    switch (ZSTD_getErrorCode(rc)) {
    case ZSTD_error_memory_allocation:
        throw std::bad_alloc();
    case ZSTD_error_frameParameter_windowTooLarge:
        throw DecodeError(At("zstd frame needs a window larger than 128 MiB", "frame", frame));
    default:
        throw DecodeError(
            At(std::string("corrupt zstd frame: ") + ZSTD_getErrorName(rc), "frame", frame));
    }
}

bool IsSkippable(std::uint32_t magic) {
    return (magic & ZSTD_MAGIC_SKIPPABLE_MASK) == ZSTD_MAGIC_SKIPPABLE_START;
}

// Streams every frame of in[at, end) into the sink.
void ZstdStream(ZSTD_DCtx* d, std::string_view in, std::size_t at, std::size_t end, Sink& sink) {
    ZSTD_DCtx_reset(d, ZSTD_reset_session_only);
    ZSTD_inBuffer source{in.data() + at, end - at, 0};
    std::size_t frame = at;
    for (;;) {
        std::size_t got = 0;
        char* room = sink.Room(kChunk, got);
        ZSTD_outBuffer target{room, got, 0};
        const std::size_t rc = ZSTD_decompressStream(d, &target, &source);
        sink.Commit(target.pos);
        sink.Read(at + source.pos);
        if (ZSTD_isError(rc)) {
            ZstdFail(rc, frame);
        }
        if (rc == 0) {
            frame = at + source.pos;
            if (source.pos == source.size) {
                return;
            }
        } else if (source.pos == source.size && target.pos < target.size) {
            throw DecodeError(At("truncated zstd frame", "frame", frame));
        }
    }
}

// What the frame headers of `in` state the content to be in all, as far as
// they state it.
std::size_t ZstdStatedSize(std::string_view in) {
    std::size_t total = 0;
    for (std::size_t pos = 0; pos < in.size();) {
        const std::size_t size = ZSTD_findFrameCompressedSize(in.data() + pos, in.size() - pos);
        if (ZSTD_isError(size)) {
            break;
        }
        const unsigned long long content = ZSTD_getFrameContentSize(in.data() + pos, size);
        if (content == ZSTD_CONTENTSIZE_ERROR || content == ZSTD_CONTENTSIZE_UNKNOWN ||
            content > SIZE_MAX - total) {
            break;
        }
        total += static_cast<std::size_t>(content);
        pos += size;
    }
    return total;
}

} // namespace

// 28 b5 2f fd, or a skippable frame's 5? 2a 4d 18 (pzstd starts its files
// with one).
bool Magic(std::string_view head) noexcept {
    if (head.size() < 4) {
        return false;
    }
    const std::uint32_t magic = Le32(head.data());
    return magic == ZSTD_MAGICNUMBER || IsSkippable(magic);
}

Decoded Decode(std::string_view in, Sink& sink, unsigned threads) {
    sink.Expect(ZstdStatedSize(in));
    // A zstd block of at most 128 KiB takes at least 4 bytes (an RLE block),
    // so no frame can honestly state more than this many bytes per byte.
    constexpr std::size_t kMostRatio = 32768;
    struct Frame {
        std::size_t at, size, out, content;
    };
    std::vector<ZstdDCtx> contexts(threads);
    // Frames without a stated size go side by side two per thread, each into
    // a scratch buffer kept from batch to batch; on one thread, one at a
    // time straight into the sink.
    const std::size_t unstatedMost = threads > 1 ? 2 * std::size_t{threads} : 1;
    constexpr std::size_t kScratchLeast = std::size_t{32} << 20;
    std::vector<Scratch> scratch;
    for (std::size_t i = 0; i < unstatedMost; ++i) {
        scratch.emplace_back(std::max(kBatchBytes / unstatedMost, kScratchLeast));
    }
    bool streamNext = false; // the frame at pos outgrew its scratch buffer
    auto context = [&](unsigned k) {
        if (!contexts[k]) {
            contexts[k] = NewZstdDCtx();
        }
        return contexts[k].get();
    };
    std::vector<Frame> batch;
    std::size_t pos = 0;
    while (pos < in.size()) {
        // Gather a batch of whole frames of one kind: all with stated
        // sizes, laid out at once, or all without, each decoded into a
        // scratch buffer of its own and copied into the sink in order.
        batch.clear();
        bool stated = true;
        std::size_t total = 0;
        std::size_t frameSize = 0; // of the frame at pos once known; 0: not known
        while (pos < in.size() && batch.size() < kBatchItems) {
            const std::string_view rest = in.substr(pos);
            frameSize = 0;
            if (rest.size() < 4) {
                break;
            }
            const std::size_t size = ZSTD_findFrameCompressedSize(rest.data(), rest.size());
            if (ZSTD_isError(size)) {
                break;
            }
            frameSize = size;
            if (IsSkippable(Le32(rest.data()))) {
                pos += size;
                continue;
            }
            const unsigned long long content = ZSTD_getFrameContentSize(rest.data(), size);
            if (content == ZSTD_CONTENTSIZE_ERROR) {
                break;
            }
            const bool known = content != ZSTD_CONTENTSIZE_UNKNOWN && content <= kBatchBytes &&
                               content / kMostRatio <= size;
            if (batch.empty()) {
                stated = known;
                if (streamNext) {
                    streamNext = false;
                    stated = false;
                    batch.push_back({pos, size, 0, 0});
                    pos += size;
                    break;
                }
            } else if (known != stated || (known && content > kBatchBytes - total) ||
                       (!known && batch.size() >= unstatedMost)) {
                break;
            }
            batch.push_back({pos, size, total, known ? static_cast<std::size_t>(content) : 0});
            total += batch.back().content;
            pos += size;
            frameSize = 0;
        }
        const std::size_t n = batch.size();
        // A lone frame is streamed: as fast as one call, and its bytes reach
        // the sink as they come.
        if (n <= 1) {
            if (n == 1) {
                pos = batch[0].at;
                frameSize = batch[0].size;
            } else if (pos >= in.size()) {
                break;
            }
            // One frame to stream, or, when even its end is unknown
            // (truncated, corrupt, not a frame), all that is left, which
            // reports why.
            const std::size_t end = frameSize > 0 ? pos + frameSize : in.size();
            ZstdStream(context(0), in, pos, end, sink);
            pos = end;
            continue;
        }
        const unsigned workers = static_cast<unsigned>(std::min<std::size_t>(threads, n));
        std::atomic<std::size_t> next{0};
        FirstFailure failure;
        if (stated) {
            char spare = 0;
            std::size_t got = 0;
            char* base = total > 0 ? sink.Room(total, got) : &spare;
            parallel::For(workers, [&](unsigned k) {
                for (std::size_t i; (i = next.fetch_add(1)) < n && failure.Before(i);) {
                    const Frame& f = batch[i];
                    try {
                        const std::size_t rc = ZSTD_decompressDCtx(
                            context(k), base + f.out, f.content, in.data() + f.at, f.size);
                        if (ZSTD_isError(rc)) {
                            ZstdFail(rc, f.at);
                        }
                        if (rc != f.content) {
                            throw DecodeError(
                                At("corrupt zstd frame: content size differs from its header",
                                   "frame", f.at));
                        }
                    } catch (...) {
                        failure.Record(i, std::current_exception());
                    }
                }
            });
            failure.Rethrow();
            if (total > 0) {
                sink.Commit(total);
            }
        } else {
            parallel::For(workers, [&](unsigned k) {
                for (std::size_t i; (i = next.fetch_add(1)) < n && failure.Before(i);) {
                    try {
                        scratch[i].Clear();
                        ZstdStream(context(k), in, batch[i].at, batch[i].at + batch[i].size,
                                   scratch[i]);
                    } catch (...) {
                        failure.Record(i, std::current_exception());
                    }
                }
            });
            // A frame too large for its scratch buffer is decoded again,
            // after the frames before it, straight into the sink.
            std::size_t done = n;
            if (failure.First() != SIZE_MAX) {
                if (!failure.FirstIs<ScratchFull>()) {
                    failure.Rethrow();
                }
                done = failure.First();
                pos = batch[done].at;
                streamNext = true;
            }
            // Now that the sizes are known, the copies go to their places
            // side by side too.
            std::size_t decoded = 0;
            std::vector<std::size_t> places(n);
            for (std::size_t i = 0; i < done; ++i) {
                places[i] = decoded;
                decoded += scratch[i].Bytes().size();
            }
            if (decoded > 0) {
                std::size_t got = 0;
                char* base = sink.Room(decoded, got);
                next = 0;
                parallel::For(workers, [&](unsigned) {
                    for (std::size_t i; (i = next.fetch_add(1)) < done;) {
                        const std::string_view bytes = scratch[i].Bytes();
                        if (!bytes.empty()) {
                            std::memcpy(base + places[i], bytes.data(), bytes.size());
                        }
                    }
                });
                sink.Commit(decoded);
            }
        }
    }
    return {};
}

} // namespace varnoki::decompress::codec::zstd
