// SPDX-License-Identifier: MIT
// What the codecs share: the shape of a codec, the budgeted allocator, failures, padding.
//
// A codec is a magic test and a decoder (one file each, one row of the table
// in Decompress.cpp); besides them this holds the budget allocator of the
// libraries' working memory, failure places, trailing padding, the plain copy
// and the helpers of decoding side by side. Seen by Decompress.cpp and the
// codecs only.
#pragma once

#include "source/Decompress.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

namespace varnoki::decompress::codec {

// One compressed format: whether a file's first bytes (up to 8, as many as
// there are) are its magic number, and its decoder. A decoder reads all of
// `in` (never empty) into the sink and may use up to `threads` (at least 1)
// threads; it throws DecodeError or std::bad_alloc as Decode says.
using MagicTest = bool (*)(std::string_view head) noexcept;
using Decoder = Decoded (*)(std::string_view in, Sink& sink, unsigned threads);

// The codecs, one file each (codec/<Name>.cpp).
namespace gzip {
bool Magic(std::string_view head) noexcept;
Decoded Decode(std::string_view in, Sink& sink, unsigned threads);
} // namespace gzip
namespace bzip2 {
bool Magic(std::string_view head) noexcept;
Decoded Decode(std::string_view in, Sink& sink, unsigned threads);
} // namespace bzip2
namespace xz {
bool Magic(std::string_view head) noexcept;
Decoded Decode(std::string_view in, Sink& sink, unsigned threads);
} // namespace xz
namespace zstd {
bool Magic(std::string_view head) noexcept;
Decoded Decode(std::string_view in, Sink& sink, unsigned threads);
} // namespace zstd

// Each call of a streaming decoder asks the sink for at least this much room:
// large enough that the per-call cost of the libraries does not show.
constexpr std::size_t kChunk = std::size_t{4} << 20;

// zlib-style interfaces count in 32 bits; no single call is given more.
constexpr std::size_t kCallMost = std::size_t{1} << 30;

// Frames and blocks decoded side by side are taken in batches of at most this
// much output, asked of the sink at once; a frame that claims more than this
// is decoded by streaming instead, so that a size a header claims never
// turns into one large request before a byte of it has been decoded.
constexpr std::size_t kBatchBytes = std::size_t{64} << 20;
constexpr std::size_t kBatchItems = 8192;

inline std::uint16_t Le16(const char* p) {
    return static_cast<std::uint16_t>(static_cast<unsigned char>(p[0]) |
                                      static_cast<unsigned char>(p[1]) << 8);
}

inline std::uint32_t Le32(const char* p) {
    return static_cast<std::uint32_t>(Le16(p)) | static_cast<std::uint32_t>(Le16(p + 2)) << 16;
}

// A failure's reason with where the member, stream or frame that failed
// starts, when it is not the first.
std::string At(std::string what, const char* part, std::size_t offset);

// Working memory of the libraries (an xz dictionary, a zstd window, ISA-L's
// state) draws from the memory budget like every other allocation that the
// input can make grow: a header that asks for a 1.5 GiB dictionary is a
// clean std::bad_alloc where the budget cannot give it, never an OOM kill.
// BudgetAlloc gives nullptr where the budget or the heap refuses, as the
// libraries expect of their allocators; BudgetAllocN also where n * size
// overflows.
void* BudgetAlloc(std::size_t bytes) noexcept;
void BudgetFree(void* p) noexcept;
void* BudgetAllocN(std::size_t n, std::size_t size) noexcept;

// `rest`, which follows the last whole gzip member or bzip2 stream at offset
// `at`: its length when it is all zeros (padding), else a DecodeError that
// says where the data that would be lost starts.
std::size_t PaddingOrThrow(std::string_view rest, std::size_t at);

// Copies `in` into the sink: the decoder of a plain file.
Decoded Copy(std::string_view in, Sink& sink);

// The failure of the earliest item (in file order) that failed among those
// decoded side by side, so that the report names the same fault a decoder
// going front to back would meet first; later items stop early.
class FirstFailure {
public:
    // Whether item i is still worth decoding.
    bool Before(std::size_t i) const { return i < first_.load(std::memory_order_relaxed); }
    void Record(std::size_t i, std::exception_ptr e) {
        const std::lock_guard<std::mutex> lock(lock_);
        if (i < first_.load()) {
            first_.store(i);
            error_ = std::move(e);
        }
    }
    void Rethrow() const {
        if (error_) {
            std::rethrow_exception(error_);
        }
    }
    // The earliest item that failed; SIZE_MAX: none.
    std::size_t First() const { return first_.load(); }
    // Whether that failure is an E.
    template <class E> bool FirstIs() const {
        try {
            Rethrow();
        } catch (const E&) {
            return true;
        } catch (...) {
        }
        return false;
    }

private:
    std::atomic<std::size_t> first_{SIZE_MAX};
    std::mutex lock_;
    std::exception_ptr error_;
};

} // namespace varnoki::decompress::codec
