// SPDX-License-Identifier: MIT
// The gzip codec: RFC 1952 members inflated by ISA-L, runs of BGZF blocks side by side.
//
// The member headers are parsed here (ISA-L is given the deflate data and checks the trailer's
// CRC-32 and length itself), so that header faults get gzip's own reasons and BGZF blocks are
// recognised by their extra field.
#include "Codec.h"

#include "Parallel.h"

#include <isa-l/crc.h>
#include <isa-l/igzip_lib.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <new>
#include <string>
#include <vector>

namespace varnoki::decompress::codec::gzip {

namespace {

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
        sink.Read(static_cast<std::size_t>(st.next_in -
                                           reinterpret_cast<const std::uint8_t*>(in.data())));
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
    sink.Read(done < blocks.size() ? blocks[done].member : pos);
    return done < blocks.size() ? blocks[done].member : pos;
}

} // namespace

// 1f 8b 08 (deflate, the only method gzip writes) and, when there is a
// fourth byte, no reserved flag bit set.
bool Magic(std::string_view head) noexcept {
    auto byte = [&](std::size_t i) { return static_cast<unsigned char>(head[i]); };
    const std::size_t n = head.size();
    return n >= 3 && byte(0) == 0x1f && byte(1) == 0x8b && byte(2) == 8 &&
           (n == 3 || (byte(3) & kFreserved) == 0);
}

Decoded Decode(std::string_view in, Sink& sink, unsigned threads) {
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

} // namespace varnoki::decompress::codec::gzip
