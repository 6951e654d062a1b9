// SPDX-License-Identifier: MIT
#include "Decompress.h"

#include "Memory.h"
#include "Parallel.h"

#include <bzlib.h>
#include <isa-l/crc.h>
#include <isa-l/igzip_lib.h>
#include <lzma.h>
#define ZSTD_STATIC_LINKING_ONLY // ZSTD_createDCtx_advanced: the budget allocator
#include <zstd.h>
#include <zstd_errors.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <utility>
#include <vector>

namespace varnoki::decompress {

namespace {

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

std::uint16_t Le16(const char* p) {
    return static_cast<std::uint16_t>(static_cast<unsigned char>(p[0]) |
                                      static_cast<unsigned char>(p[1]) << 8);
}

std::uint32_t Le32(const char* p) {
    return static_cast<std::uint32_t>(Le16(p)) | static_cast<std::uint32_t>(Le16(p + 2)) << 16;
}

// A failure's reason with where the member, stream or frame that failed
// starts, when it is not the first.
std::string At(std::string what, const char* part, std::size_t offset) {
    return offset == 0 ? what : what + " (" + part + " at byte " + std::to_string(offset) + ")";
}

// ---------------------------------------------------------------------------
// Working memory of the libraries (an xz dictionary, a zstd window, ISA-L's
// state) draws from the memory budget like every other allocation that the
// input can make grow: a header that asks for a 1.5 GiB dictionary is a
// clean std::bad_alloc where the budget cannot give it, never an OOM kill.
// Each block keeps its size in front of it, since the libraries free by
// address alone.

constexpr std::size_t kAllocHead = alignof(std::max_align_t);

void* BudgetAlloc(std::size_t bytes) noexcept {
    if (bytes > SIZE_MAX - kAllocHead) {
        return nullptr;
    }
    const std::size_t whole = bytes + kAllocHead;
    try {
        memory::Draw(whole);
    } catch (...) {
        return nullptr;
    }
    void* block = std::malloc(whole);
    if (block == nullptr) {
        memory::Give(whole);
        return nullptr;
    }
    *static_cast<std::size_t*>(block) = whole;
    return static_cast<char*>(block) + kAllocHead;
}

void BudgetFree(void* p) noexcept {
    if (p != nullptr) {
        char* block = static_cast<char*>(p) - kAllocHead;
        memory::Give(*reinterpret_cast<std::size_t*>(block));
        std::free(block);
    }
}

void* BudgetAllocN(std::size_t n, std::size_t size) noexcept {
    return size != 0 && n > SIZE_MAX / size ? nullptr : BudgetAlloc(n * size);
}

// `rest`, which follows the last whole gzip member or bzip2 stream at offset
// `at`: its length when it is all zeros (padding), else a DecodeError that
// says where the data that would be lost starts.
std::size_t PaddingOrThrow(std::string_view rest, std::size_t at) {
    const std::size_t data = rest.find_first_not_of('\0');
    if (data == std::string_view::npos) {
        return rest.size();
    }
    throw DecodeError("data after the compressed stream at byte " + std::to_string(at + data));
}

// Copies `in` into the sink.
Decoded Copy(std::string_view in, Sink& sink) {
    for (std::size_t pos = 0; pos < in.size();) {
        std::size_t got = 0;
        char* room = sink.Room(std::min(kChunk, in.size() - pos), got);
        const std::size_t n = std::min(got, in.size() - pos);
        std::memcpy(room, in.data() + pos, n);
        sink.Commit(n);
        pos += n;
    }
    return {};
}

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

// ---------------------------------------------------------------------------
// gzip: RFC 1952 members read by ISA-L's inflate. The member headers are
// parsed here (ISA-L is given the deflate data and checks the trailer's CRC-32
// and length itself), so that header faults get gzip's own reasons and BGZF
// blocks are recognised by their extra field.

constexpr unsigned kFhcrc = 0x02;
constexpr unsigned kFextra = 0x04;
constexpr unsigned kFname = 0x08;
constexpr unsigned kFcomment = 0x10;
constexpr unsigned kFreserved = 0xe0;

struct GzipHeader {
    std::size_t size = 0; // bytes before the deflate data
    std::size_t bgzf = 0; // the whole member's size from a BGZF "BC" subfield; 0: none
    std::string fault;    // why the header is refused; empty when it is not
    bool truncated = false;
};

GzipHeader ReadGzipHeader(std::string_view s) {
    GzipHeader h;
    auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    auto cut = [&]() {
        h.truncated = true;
        h.fault = "truncated gzip stream";
        return h;
    };
    if (s.size() < 10) {
        return cut();
    }
    if (byte(0) != 0x1f || byte(1) != 0x8b) {
        h.fault = "corrupt gzip stream: not a gzip member";
        return h;
    }
    if (byte(2) != 8) {
        h.fault = "corrupt gzip stream: unknown compression method " + std::to_string(byte(2));
        return h;
    }
    const unsigned flags = byte(3);
    if ((flags & kFreserved) != 0) {
        h.fault = "corrupt gzip stream: reserved header flags set";
        return h;
    }
    std::size_t pos = 10;
    if ((flags & kFextra) != 0) {
        if (s.size() < pos + 2) {
            return cut();
        }
        const std::size_t end = pos + 2 + Le16(s.data() + pos);
        if (s.size() < end) {
            return cut();
        }
        // Subfields: two id bytes, a 16-bit length, the data. BGZF's "BC"
        // holds the member's size less one.
        for (std::size_t sub = pos + 2; sub + 4 <= end;) {
            const std::size_t len = Le16(s.data() + sub + 2);
            if (sub + 4 + len > end) {
                break;
            }
            if (byte(sub) == 'B' && byte(sub + 1) == 'C' && len == 2) {
                h.bgzf = std::size_t{Le16(s.data() + sub + 4)} + 1;
            }
            sub += 4 + len;
        }
        pos = end;
    }
    for (const unsigned field : {kFname, kFcomment}) {
        if ((flags & field) != 0) {
            const std::size_t nul = s.find('\0', pos);
            if (nul == std::string_view::npos) {
                return cut();
            }
            pos = nul + 1;
        }
    }
    if ((flags & kFhcrc) != 0) {
        if (s.size() < pos + 2) {
            return cut();
        }
        const std::uint32_t crc =
            crc32_gzip_refl(0, reinterpret_cast<const unsigned char*>(s.data()), pos);
        if ((crc & 0xffff) != Le16(s.data() + pos)) {
            h.fault = "corrupt gzip stream: header checksum mismatch";
            return h;
        }
        pos += 2;
    }
    h.size = pos;
    return h;
}

std::string IsalReason(int rc) {
    switch (rc) {
    case ISAL_END_INPUT:
        return "truncated gzip stream";
    case ISAL_OUT_OVERFLOW:
        return "corrupt gzip stream: more data than its trailer states";
    case ISAL_INVALID_BLOCK:
        return "corrupt gzip stream: invalid deflate block";
    case ISAL_INVALID_SYMBOL:
        return "corrupt gzip stream: invalid deflate code";
    case ISAL_INVALID_LOOKBACK:
        return "corrupt gzip stream: invalid deflate distance";
    case ISAL_NEED_DICT:
        return "corrupt gzip stream: needs a preset dictionary";
    case ISAL_INCORRECT_CHECKSUM:
        return "corrupt gzip stream: CRC or length check failed";
    default:
        return "corrupt gzip stream: ISA-L error " + std::to_string(rc);
    }
}

struct IsalFree {
    void operator()(inflate_state* s) const noexcept { BudgetFree(s); }
};
using IsalState = std::unique_ptr<inflate_state, IsalFree>;

IsalState NewIsalState() {
    void* p = BudgetAlloc(sizeof(inflate_state));
    if (p == nullptr) {
        throw std::bad_alloc();
    }
    IsalState state(new (p) inflate_state);
    isal_inflate_init(state.get());
    return state;
}

// Inflates one member whose deflate data starts at in[data] (its header at
// in[member]) into the sink; returns the offset just after its trailer.
std::size_t InflateMember(inflate_state& st, std::string_view in, std::size_t member,
                          std::size_t data, Sink& sink) {
    isal_inflate_reset(&st);
    st.crc_flag = ISAL_GZIP_NO_HDR_VER;
    auto* next = reinterpret_cast<std::uint8_t*>(const_cast<char*>(in.data())) + data;
    const auto* end = reinterpret_cast<const std::uint8_t*>(in.data()) + in.size();
    st.next_in = next;
    for (;;) {
        st.avail_in = static_cast<std::uint32_t>(
            std::min<std::size_t>(static_cast<std::size_t>(end - st.next_in), kCallMost));
        const std::uint8_t* before = st.next_in;
        std::size_t got = 0;
        char* room = sink.Room(kChunk, got);
        got = std::min(got, kCallMost);
        st.next_out = reinterpret_cast<std::uint8_t*>(room);
        st.avail_out = static_cast<std::uint32_t>(got);
        const int rc = isal_inflate(&st);
        const std::size_t wrote = got - st.avail_out;
        sink.Commit(wrote);
        if (rc != ISAL_DECOMP_OK) {
            throw DecodeError(At(IsalReason(rc), "member", member));
        }
        if (st.block_state == ISAL_BLOCK_FINISH) {
            return static_cast<std::size_t>(st.next_in -
                                            reinterpret_cast<const std::uint8_t*>(in.data()));
        }
        if (wrote == 0 && st.next_in == before) {
            // No progress with room to write: the input ran out mid-member.
            throw DecodeError(At(st.next_in == end ? "truncated gzip stream"
                                                   : "corrupt gzip stream: inflate stalled",
                                 "member", member));
        }
    }
}

// BGZF (bgzip): every member states its own size in its header and its
// output size (at most 64 KiB) in its trailer, so a run of them can be laid
// out before decoding and decoded side by side. Decodes the run of BGZF
// members that starts at in[at], as long as each is whole and consistent and
// at most kBatchBytes of output in all; returns where the run ended (`at`
// when the member there is not BGZF: it is then decoded by streaming, which
// also reports any fault of it). A block that does not decode as its header
// says ends the run before it, with `stopped` set: the stream decoder takes
// it from there and gives gzip's verdict on it, since gzip itself reads no
// BGZF sizes.
std::size_t InflateBgzfRun(std::string_view in, std::size_t at, Sink& sink, unsigned threads,
                           std::vector<IsalState>& states, bool& stopped) {
    constexpr std::size_t kBgzfMost = 65536;
    struct Block {
        std::size_t member, data, end, out;
        std::uint32_t size;
    };
    std::vector<Block> blocks;
    std::size_t total = 0;
    std::size_t pos = at;
    while (pos < in.size() && blocks.size() < kBatchItems && total + kBgzfMost <= kBatchBytes) {
        const std::string_view rest = in.substr(pos);
        const GzipHeader h = ReadGzipHeader(rest);
        if (!h.fault.empty() || h.bgzf == 0 || h.bgzf < h.size + 8 || h.bgzf > rest.size()) {
            break;
        }
        const std::uint32_t size = Le32(rest.data() + h.bgzf - 4);
        if (size > kBgzfMost) {
            break;
        }
        blocks.push_back({pos, pos + h.size, pos + h.bgzf, total, size});
        total += size;
        pos += h.bgzf;
    }
    if (blocks.empty()) {
        return at;
    }
    char spare = 0;
    std::size_t got = 0;
    char* base = total > 0 ? sink.Room(total, got) : &spare;

    constexpr std::size_t kTake = 16; // blocks a worker takes at a time
    const std::size_t n = blocks.size();
    const unsigned workers =
        static_cast<unsigned>(std::min<std::size_t>(threads, (n + kTake - 1) / kTake));
    std::atomic<std::size_t> next{0};
    FirstFailure failure;
    parallel::For(workers, [&](unsigned k) {
        try {
            if (!states[k]) {
                states[k] = NewIsalState();
            }
        } catch (...) {
            failure.Record(0, std::current_exception());
            return;
        }
        inflate_state& st = *states[k];
        for (std::size_t from; (from = next.fetch_add(kTake)) < n && failure.Before(from);) {
            for (std::size_t i = from; i < std::min(n, from + kTake); ++i) {
                const Block& b = blocks[i];
                isal_inflate_reset(&st);
                st.crc_flag = ISAL_GZIP_NO_HDR_VER;
                st.next_in = reinterpret_cast<std::uint8_t*>(const_cast<char*>(in.data())) + b.data;
                st.avail_in = static_cast<std::uint32_t>(b.end - b.data);
                st.next_out = reinterpret_cast<std::uint8_t*>(base + b.out);
                st.avail_out = b.size;
                int rc = isal_inflate_stateless(&st);
                if (rc == ISAL_DECOMP_OK && (st.avail_out != 0 || st.avail_in != 0)) {
                    rc = ISAL_INCORRECT_CHECKSUM; // sizes disagree with the header's
                }
                if (rc != ISAL_DECOMP_OK) {
                    failure.Record(i, std::make_exception_ptr(
                                          DecodeError(At(IsalReason(rc), "member", b.member))));
                    return;
                }
            }
        }
    });
    std::size_t done = blocks.size();
    if (failure.First() != SIZE_MAX) {
        if (!failure.FirstIs<DecodeError>()) {
            failure.Rethrow();
        }
        done = failure.First();
        stopped = true;
    }
    const std::size_t decoded = done < blocks.size() ? blocks[done].out : total;
    if (total > 0) {
        sink.Commit(decoded);
    }
    return done < blocks.size() ? blocks[done].member : pos;
}

Decoded DecodeGzip(std::string_view in, Sink& sink, unsigned threads) {
    if (in.size() >= 18) {
        // The last member's length (mod 2^32): the whole for a one-member file.
        const std::uint32_t size = Le32(in.data() + in.size() - 4);
        sink.Expect(size >= in.size() ? size : 0);
    }
    std::vector<IsalState> states(threads);
    Decoded result;
    std::size_t pos = 0;
    bool first = true;
    bool stopped = false; // a BGZF run stopped at the member at pos
    while (pos < in.size()) {
        const std::string_view rest = in.substr(pos);
        if (!first) {
            // After a member comes another one, or zeros to the end
            // (padding of a preallocated or rotated file); anything else
            // would be data silently lost.
            const bool magic = rest[0] == '\x1f' && (rest.size() == 1 || rest[1] == '\x8b');
            if (!magic) {
                result.padding = PaddingOrThrow(rest, pos);
                break;
            }
        }
        first = false;
        if (!stopped) {
            if (const std::size_t end = InflateBgzfRun(in, pos, sink, threads, states, stopped);
                end != pos) {
                pos = end;
                continue;
            }
        }
        stopped = false;
        const GzipHeader h = ReadGzipHeader(rest);
        if (!h.fault.empty()) {
            throw DecodeError(At(h.fault, "member", pos));
        }
        if (!states[0]) {
            states[0] = NewIsalState();
        }
        pos = InflateMember(*states[0], in, pos, pos + h.size, sink);
    }
    return result;
}

// ---------------------------------------------------------------------------
// bzip2: libbz2, stream after stream. After a stream comes another one ("BZh"
// and a block size) or zero padding; bzip2 itself warns of anything else and
// drops it, which here would be data lost without a word, so it fails.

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

Decoded DecodeBzip2(std::string_view in, Sink& sink) {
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

// ---------------------------------------------------------------------------
// xz: liblzma, which reads concatenated streams and the stream padding
// between and after them itself (LZMA_CONCATENATED), as xz does.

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

Decoded DecodeXz(std::string_view in, Sink& sink, unsigned threads) {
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

// ---------------------------------------------------------------------------
// zstd: libzstd. Frames whose headers state their content size are laid out
// before decoding and decoded side by side, straight into their places;
// others (no stated size, or a claim too large to ask for before decoding)
// stream on the calling thread. Skippable frames are passed over.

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

Decoded DecodeZstd(std::string_view in, Sink& sink, unsigned threads) {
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

} // namespace

Format Detect(std::string_view head) noexcept {
    auto byte = [&](std::size_t i) { return static_cast<unsigned char>(head[i]); };
    const std::size_t n = head.size();
    if (n >= 3 && byte(0) == 0x1f && byte(1) == 0x8b && byte(2) == 8 &&
        (n == 3 || (byte(3) & kFreserved) == 0)) {
        return Format::Gzip;
    }
    if (n >= 8 && head.substr(0, 3) == "BZh" && byte(3) >= '1' && byte(3) <= '9' &&
        (head.substr(4, 4) == "\x31\x41\x59\x26" || head.substr(4, 4) == "\x17\x72\x45\x38")) {
        return Format::Bzip2;
    }
    if (n >= 7 &&
        head.substr(0, 6) == std::string_view("\xfd"
                                              "7zXZ\0",
                                              6) &&
        byte(6) == 0 && (n == 7 || (byte(7) & 0xf0) == 0)) {
        return Format::Xz;
    }
    if (n >= 4) {
        const std::uint32_t magic = Le32(head.data());
        if (magic == ZSTD_MAGICNUMBER || IsSkippable(magic)) {
            return Format::Zstd;
        }
    }
    return Format::None;
}

const char* FormatName(Format format) noexcept {
    switch (format) {
    case Format::Gzip:
        return "gzip";
    case Format::Bzip2:
        return "bzip2";
    case Format::Xz:
        return "xz";
    case Format::Zstd:
        return "zstd";
    case Format::None:
        break;
    }
    return "plain";
}

Decoded Decode(Format format, std::string_view compressed, Sink& sink, unsigned threads) {
    threads = std::max(threads, 1u);
    if (compressed.empty() && format != Format::None) {
        // Even an empty file compressed is a few bytes long.
        throw DecodeError(std::string("truncated ") + FormatName(format) + " stream");
    }
    switch (format) {
    case Format::Gzip:
        return DecodeGzip(compressed, sink, threads);
    case Format::Bzip2:
        return DecodeBzip2(compressed, sink);
    case Format::Xz:
        return DecodeXz(compressed, sink, threads);
    case Format::Zstd:
        return DecodeZstd(compressed, sink, threads);
    case Format::None:
        break;
    }
    return Copy(compressed, sink);
}

} // namespace varnoki::decompress
