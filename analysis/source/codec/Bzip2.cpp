// SPDX-License-Identifier: MIT
// The bzip2 codec: libbz2, stream after stream, on the calling thread.
//
// After a stream comes another one ("BZh" and a block size) or zero padding;
// bzip2 itself warns of anything else and drops it, which here would be data
// lost without a word, so it fails.
#include "Codec.h"

#include <bzlib.h>

#include <algorithm>
#include <cstddef>
#include <new>
#include <string>

namespace varnoki::decompress::codec::bzip2 {

namespace {

void* BzAlloc(void*, int n, int m) {
    return n < 0 || m < 0 ? nullptr
                          : BudgetAllocN(static_cast<std::size_t>(n), static_cast<std::size_t>(m));
}

void BzFree(void*, void* p) {
    BudgetFree(p);
}

class BzStream {
public:
    BzStream() {
        s_.bzalloc = BzAlloc;
        s_.bzfree = BzFree;
        const int rc = BZ2_bzDecompressInit(&s_, 0, 0);
        if (rc == BZ_MEM_ERROR) {
            throw std::bad_alloc();
        }
        if (rc != BZ_OK) {
            throw DecodeError("bzip2 decoder cannot start");
        }
    }
    ~BzStream() { BZ2_bzDecompressEnd(&s_); }
    BzStream(const BzStream&) = delete;
    BzStream& operator=(const BzStream&) = delete;
    bz_stream* operator->() { return &s_; }
    bz_stream* get() { return &s_; }

private:
    bz_stream s_{};
};

// True when `rest` starts as a bzip2 stream does, as far as it goes.
bool StartsBzip2(std::string_view rest) {
    const std::string_view magic = "BZh";
    const std::size_t n = std::min(rest.size(), magic.size());
    if (rest.substr(0, n) != magic.substr(0, n)) {
        return false;
    }
    return rest.size() <= 3 || (rest[3] >= '1' && rest[3] <= '9');
}

} // namespace

// "BZh" '1'..'9' and the first four bytes of a block or end-of-stream magic
// (8 bytes; the smallest bzip2 file has 14).
bool Magic(std::string_view head) noexcept {
    auto byte = [&](std::size_t i) { return static_cast<unsigned char>(head[i]); };
    return head.size() >= 8 && head.substr(0, 3) == "BZh" && byte(3) >= '1' && byte(3) <= '9' &&
           (head.substr(4, 4) == "\x31\x41\x59\x26" || head.substr(4, 4) == "\x17\x72\x45\x38");
}

Decoded Decode(std::string_view in, Sink& sink, unsigned /*threads*/) {
    Decoded result;
    std::size_t pos = 0;
    bool first = true;
    while (pos < in.size()) {
        if (!first && !StartsBzip2(in.substr(pos))) {
            result.padding = PaddingOrThrow(in.substr(pos), pos);
            break;
        }
        first = false;
        const std::size_t stream = pos;
        BzStream s;
        for (;;) {
            const std::size_t feed = std::min(in.size() - pos, kCallMost);
            s->next_in = const_cast<char*>(in.data() + pos);
            s->avail_in = static_cast<unsigned>(feed);
            std::size_t got = 0;
            char* room = sink.Room(kChunk, got);
            got = std::min(got, kCallMost);
            s->next_out = room;
            s->avail_out = static_cast<unsigned>(got);
            const int rc = BZ2_bzDecompress(s.get());
            const std::size_t used = feed - s->avail_in;
            const std::size_t wrote = got - s->avail_out;
            pos += used;
            sink.Commit(wrote);
            sink.Read(pos);
            if (rc == BZ_STREAM_END) {
                break;
            }
            if (rc == BZ_MEM_ERROR) {
                throw std::bad_alloc();
            }
            if (rc == BZ_DATA_ERROR_MAGIC) {
                throw DecodeError(At("corrupt bzip2 stream: bad magic number", "stream", stream));
            }
            if (rc != BZ_OK) {
                throw DecodeError(
                    At("corrupt bzip2 stream: data integrity error", "stream", stream));
            }
            if (used == 0 && wrote == 0) {
                throw DecodeError(At(pos == in.size() ? "truncated bzip2 stream"
                                                      : "corrupt bzip2 stream: decoder stalled",
                                     "stream", stream));
            }
        }
    }
    return result;
}

} // namespace varnoki::decompress::codec::bzip2
