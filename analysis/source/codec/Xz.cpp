// SPDX-License-Identifier: MIT
// The xz codec: liblzma, threaded where the file has several blocks.
//
// liblzma reads concatenated streams and the stream padding between and after
// them itself (LZMA_CONCATENATED), as xz does.
#include "Codec.h"

#include "source/Memory.h"

#include <lzma.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <new>
#include <string>

namespace varnoki::decompress::codec::xz {

namespace {

void* LzmaAlloc(void*, std::size_t n, std::size_t size) {
    return BudgetAllocN(n, size);
}

void LzmaFree(void*, void* p) {
    BudgetFree(p);
}

const lzma_allocator kLzmaAllocator{LzmaAlloc, LzmaFree, nullptr};

class LzmaStream {
public:
    LzmaStream() { s_.allocator = &kLzmaAllocator; }
    ~LzmaStream() { lzma_end(&s_); }
    LzmaStream(const LzmaStream&) = delete;
    LzmaStream& operator=(const LzmaStream&) = delete;
    lzma_stream* operator->() { return &s_; }
    lzma_stream* get() { return &s_; }

private:
    lzma_stream s_ = LZMA_STREAM_INIT;
};

// The uncompressed size the index of the last stream states; 0 when it
// cannot be read.
std::size_t XzStatedSize(std::string_view in) {
    std::size_t end = in.size();
    while (end >= 4 && in.substr(end - 4, 4) == std::string_view("\0\0\0\0", 4)) {
        end -= 4;
    }
    if (end < 2 * LZMA_STREAM_HEADER_SIZE) {
        return 0;
    }
    lzma_stream_flags footer;
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(in.data());
    if (lzma_stream_footer_decode(&footer, bytes + end - LZMA_STREAM_HEADER_SIZE) != LZMA_OK ||
        footer.backward_size > end - 2 * LZMA_STREAM_HEADER_SIZE) {
        return 0;
    }
    const std::size_t indexAt =
        end - LZMA_STREAM_HEADER_SIZE - static_cast<std::size_t>(footer.backward_size);
    lzma_index* index = nullptr;
    std::uint64_t limit = std::uint64_t{64} << 20;
    std::size_t inPos = indexAt;
    std::size_t size = 0;
    if (lzma_index_buffer_decode(&index, &limit, &kLzmaAllocator, bytes, &inPos,
                                 end - LZMA_STREAM_HEADER_SIZE) == LZMA_OK) {
        const lzma_vli stated = lzma_index_uncompressed_size(index);
        size = stated < SIZE_MAX ? static_cast<std::size_t>(stated) : 0;
        lzma_index_end(index, &kLzmaAllocator);
    }
    return size;
}

} // namespace

// fd 37 7a 58 5a 00 and a zero first stream-flags byte.
bool Magic(std::string_view head) noexcept {
    auto byte = [&](std::size_t i) { return static_cast<unsigned char>(head[i]); };
    const std::size_t n = head.size();
    return n >= 7 &&
           head.substr(0, 6) == std::string_view("\xfd"
                                                 "7zXZ\0",
                                                 6) &&
           byte(6) == 0 && (n == 7 || (byte(7) & 0xf0) == 0);
}

Decoded Decode(std::string_view in, Sink& sink, unsigned threads) {
    sink.Expect(XzStatedSize(in));
    LzmaStream s;
    lzma_ret rc;
    if (threads > 1) {
        // Blocks whose headers state their sizes (xz -T writes them) are
        // decoded side by side; one block, or a memory need beyond the
        // threading limit, decodes on one thread inside liblzma.
        lzma_mt mt{};
        mt.flags = LZMA_CONCATENATED;
        mt.threads = threads;
        mt.timeout = 0;
        mt.memlimit_threading =
            std::clamp<std::uint64_t>(memory::SystemAvailable() / 4, 1, std::uint64_t{1} << 30);
        mt.memlimit_stop = UINT64_MAX; // the budget allocator is the limit
        rc = lzma_stream_decoder_mt(s.get(), &mt);
    } else {
        rc = lzma_stream_decoder(s.get(), UINT64_MAX, LZMA_CONCATENATED);
    }
    if (rc == LZMA_MEM_ERROR) {
        throw std::bad_alloc();
    }
    if (rc != LZMA_OK) {
        throw DecodeError("xz decoder cannot start");
    }
    s->next_in = reinterpret_cast<const std::uint8_t*>(in.data());
    s->avail_in = in.size();
    for (;;) {
        std::size_t got = 0;
        char* room = sink.Room(kChunk, got);
        // Output in pieces: given all the room at once, liblzma's threaded
        // decoder waits for each block in turn (measured: no gain at all).
        got = std::min(got, kChunk);
        s->next_out = reinterpret_cast<std::uint8_t*>(room);
        s->avail_out = got;
        rc = lzma_code(s.get(), LZMA_FINISH);
        sink.Commit(got - s->avail_out);
        sink.Read(in.size() - s->avail_in);
        switch (rc) {
        case LZMA_OK:
            continue;
        case LZMA_STREAM_END:
            return {};
        case LZMA_MEM_ERROR:
            throw std::bad_alloc();
        case LZMA_BUF_ERROR:
            throw DecodeError("truncated xz stream");
        case LZMA_FORMAT_ERROR:
            throw DecodeError("corrupt xz stream: not in xz format");
        case LZMA_OPTIONS_ERROR:
            throw DecodeError("corrupt xz stream: options this liblzma cannot decode");
        case LZMA_DATA_ERROR:
            throw DecodeError("corrupt xz stream: compressed data is corrupt");
        default:
            throw DecodeError("corrupt xz stream: liblzma error " + std::to_string(rc));
        }
    }
}

} // namespace varnoki::decompress::codec::xz
