// SPDX-License-Identifier: MIT
// How fast each decoder Debian packages turns a compressed log back into its
// bytes, to memory: the figures the choice of library in Decompress.cpp rests
// on, and the speed of that module itself with one and with several threads.
//
//   decode_bench [--runs N] [--threads N[,N...]] [--only LIBRARY] FILE...
//
// Each FILE is read into memory once; every decoder then writes into one
// output buffer that was touched beforehand, so page faults of a fresh
// allocation are not counted (the module's own row goes through a Sink over
// the same buffer). The best of N runs is printed, in wall-clock seconds
// and in CPU seconds of all threads; MB are 10^6 bytes of decoded output. --threads lists the
// thread counts for the rows that can use threads (default 4); --only keeps the rows whose library
// name starts with LIBRARY.
#include "source/Decompress.h"

#include <bzlib.h>
#include <isa-l/igzip_lib.h>
#include <libdeflate.h>
#include <lzma.h>
#include <zlib.h>
#include <zstd.h>

#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace dz = varnoki::decompress;

namespace {

// A decoder under test: decodes all of `in` into `out` (of `cap` bytes) and
// returns how many bytes it wrote.
using Decoder = std::function<std::size_t(std::string_view in, char* out, std::size_t cap)>;

[[noreturn]] void Fail(const char* what) {
    throw std::runtime_error(what);
}

bool IsGzipMagic(std::string_view rest) {
    return rest.size() >= 2 && static_cast<unsigned char>(rest[0]) == 0x1f &&
           static_cast<unsigned char>(rest[1]) == 0x8b;
}

// zlib's inflate with its gzip wrapper, reset at every further member.
std::size_t ZlibGzip(std::string_view in, char* out, std::size_t cap) {
    z_stream z{};
    if (inflateInit2(&z, 15 + 16) != Z_OK) {
        Fail("inflateInit2");
    }
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    std::size_t inLeft = in.size();
    std::size_t produced = 0;
    for (;;) {
        const uInt inChunk = static_cast<uInt>(std::min<std::size_t>(inLeft, 1u << 30));
        const uInt outChunk = static_cast<uInt>(std::min<std::size_t>(cap - produced, 1u << 30));
        z.avail_in = inChunk;
        z.next_out = reinterpret_cast<Bytef*>(out + produced);
        z.avail_out = outChunk;
        const int rc = inflate(&z, Z_NO_FLUSH);
        inLeft -= inChunk - z.avail_in;
        produced += outChunk - z.avail_out;
        if (rc == Z_STREAM_END) {
            if (!IsGzipMagic({reinterpret_cast<const char*>(z.next_in), inLeft})) {
                break;
            }
            inflateReset(&z);
        } else if (rc != Z_OK) {
            inflateEnd(&z);
            Fail("zlib inflate failed");
        }
    }
    inflateEnd(&z);
    return produced;
}

// libdeflate's whole-buffer gzip decoder, one member after another, each
// given all the room that is left.
std::size_t LibdeflateGzip(std::string_view in, char* out, std::size_t cap) {
    libdeflate_decompressor* d = libdeflate_alloc_decompressor();
    std::size_t produced = 0;
    std::size_t at = 0;
    while (IsGzipMagic(in.substr(at))) {
        std::size_t used = 0;
        std::size_t wrote = 0;
        if (libdeflate_gzip_decompress_ex(d, in.data() + at, in.size() - at, out + produced,
                                          cap - produced, &used, &wrote) != LIBDEFLATE_SUCCESS) {
            libdeflate_free_decompressor(d);
            Fail("libdeflate failed");
        }
        at += used;
        produced += wrote;
    }
    libdeflate_free_decompressor(d);
    return produced;
}

// ISA-L's streaming inflate with its gzip wrapper, reset at every member.
std::size_t IsalGzip(std::string_view in, char* out, std::size_t cap) {
    auto state = std::make_unique<inflate_state>();
    isal_inflate_init(state.get());
    state->crc_flag = ISAL_GZIP;
    state->next_in = reinterpret_cast<std::uint8_t*>(const_cast<char*>(in.data()));
    std::size_t inLeft = in.size();
    std::size_t produced = 0;
    for (;;) {
        const auto inChunk = static_cast<std::uint32_t>(std::min<std::size_t>(inLeft, 1u << 30));
        const auto outChunk =
            static_cast<std::uint32_t>(std::min<std::size_t>(cap - produced, 1u << 30));
        state->avail_in = inChunk;
        state->next_out = reinterpret_cast<std::uint8_t*>(out + produced);
        state->avail_out = outChunk;
        if (isal_inflate(state.get()) != ISAL_DECOMP_OK) {
            Fail("isal_inflate failed");
        }
        inLeft -= inChunk - state->avail_in;
        produced += outChunk - state->avail_out;
        if (state->block_state == ISAL_BLOCK_FINISH) {
            if (!IsGzipMagic({reinterpret_cast<const char*>(state->next_in), inLeft})) {
                break;
            }
            std::uint8_t* next = state->next_in;
            isal_inflate_reset(state.get());
            state->crc_flag = ISAL_GZIP;
            state->next_in = next;
        } else if (inChunk == state->avail_in && outChunk == state->avail_out) {
            Fail("isal_inflate made no progress");
        }
    }
    return produced;
}

// zstd's streaming decoder, as zstdcat runs it.
std::size_t ZstdStream(std::string_view in, char* out, std::size_t cap) {
    ZSTD_DStream* d = ZSTD_createDStream();
    ZSTD_inBuffer ib{in.data(), in.size(), 0};
    ZSTD_outBuffer ob{out, cap, 0};
    while (ib.pos < ib.size) {
        const std::size_t rc = ZSTD_decompressStream(d, &ob, &ib);
        if (ZSTD_isError(rc)) {
            ZSTD_freeDStream(d);
            Fail(ZSTD_getErrorName(rc));
        }
    }
    ZSTD_freeDStream(d);
    return ob.pos;
}

// zstd's one-shot decoder over all frames (needs the whole output room).
std::size_t ZstdOneShot(std::string_view in, char* out, std::size_t cap) {
    ZSTD_DCtx* d = ZSTD_createDCtx();
    const std::size_t rc = ZSTD_decompressDCtx(d, out, cap, in.data(), in.size());
    ZSTD_freeDCtx(d);
    if (ZSTD_isError(rc)) {
        Fail(ZSTD_getErrorName(rc));
    }
    return rc;
}

// xz through liblzma, one thread or `threads` (lzma_stream_decoder_mt).
std::size_t Xz(std::string_view in, char* out, std::size_t cap, unsigned threads) {
    lzma_stream s = LZMA_STREAM_INIT;
    lzma_ret rc;
    if (threads > 1) {
        lzma_mt mt{};
        mt.flags = LZMA_CONCATENATED;
        mt.threads = threads;
        mt.memlimit_threading = UINT64_MAX;
        mt.memlimit_stop = UINT64_MAX;
        rc = lzma_stream_decoder_mt(&s, &mt);
    } else {
        rc = lzma_stream_decoder(&s, UINT64_MAX, LZMA_CONCATENATED);
    }
    if (rc != LZMA_OK) {
        Fail("lzma init");
    }
    s.next_in = reinterpret_cast<const std::uint8_t*>(in.data());
    s.avail_in = in.size();
    // Output 4 MiB at a time: given all of it at once, the threaded decoder
    // waits for each block in turn.
    std::size_t produced = 0;
    do {
        const std::size_t room = std::min<std::size_t>(cap - produced, 4u << 20);
        s.next_out = reinterpret_cast<std::uint8_t*>(out + produced);
        s.avail_out = room;
        rc = lzma_code(&s, LZMA_FINISH);
        produced += room - s.avail_out;
    } while (rc == LZMA_OK);
    lzma_end(&s);
    if (rc != LZMA_STREAM_END) {
        Fail("lzma_code failed");
    }
    return produced;
}

// bzip2 through libbz2, stream after stream.
std::size_t Bzip2(std::string_view in, char* out, std::size_t cap) {
    std::size_t at = 0;
    std::size_t produced = 0;
    while (at < in.size()) {
        bz_stream s{};
        if (BZ2_bzDecompressInit(&s, 0, 0) != BZ_OK) {
            Fail("bzip2 init");
        }
        int rc = BZ_OK;
        while (rc == BZ_OK) {
            const auto inChunk =
                static_cast<unsigned>(std::min<std::size_t>(in.size() - at, 1u << 30));
            const auto outChunk =
                static_cast<unsigned>(std::min<std::size_t>(cap - produced, 1u << 30));
            s.next_in = const_cast<char*>(in.data() + at);
            s.avail_in = inChunk;
            s.next_out = out + produced;
            s.avail_out = outChunk;
            rc = BZ2_bzDecompress(&s);
            at += inChunk - s.avail_in;
            produced += outChunk - s.avail_out;
        }
        BZ2_bzDecompressEnd(&s);
        if (rc != BZ_STREAM_END) {
            Fail("bzip2 failed");
        }
    }
    return produced;
}

// The module's own Sink over the bench's buffer.
class BufferSink : public dz::Sink {
public:
    BufferSink(char* out, std::size_t cap) : out_(out), cap_(cap) {}
    char* Room(std::size_t atLeast, std::size_t& got) override {
        if (cap_ - used_ < atLeast) {
            throw std::bad_alloc();
        }
        got = cap_ - used_;
        return out_ + used_;
    }
    void Commit(std::size_t written) override { used_ += written; }
    std::size_t Used() const { return used_; }

private:
    char* out_;
    std::size_t cap_;
    std::size_t used_ = 0;
};

Decoder Module(dz::Format format, unsigned threads) {
    return [format, threads](std::string_view in, char* out, std::size_t cap) {
        BufferSink sink(out, cap);
        dz::Decode(format, in, sink, threads);
        return sink.Used();
    };
}

const char* Name(dz::Format f) {
    switch (f) {
    case dz::Format::Gzip:
        return "gzip";
    case dz::Format::Bzip2:
        return "bzip2";
    case dz::Format::Xz:
        return "xz";
    case dz::Format::Zstd:
        return "zstd";
    case dz::Format::None:
        break;
    }
    return "plain";
}

struct Candidate {
    std::string library;
    unsigned threads;
    Decoder decode;
};

std::vector<Candidate> Candidates(dz::Format f, const std::vector<unsigned>& threads) {
    std::vector<Candidate> c;
    switch (f) {
    case dz::Format::Gzip:
        c = {{"zlib " ZLIB_VERSION, 1, ZlibGzip},
             {"libdeflate " LIBDEFLATE_VERSION_STRING, 1, LibdeflateGzip},
             {"isa-l igzip", 1, IsalGzip}};
        break;
    case dz::Format::Zstd:
        c = {{"libzstd " ZSTD_VERSION_STRING " stream", 1, ZstdStream},
             {"libzstd " ZSTD_VERSION_STRING " one-shot", 1, ZstdOneShot}};
        break;
    case dz::Format::Xz:
        c = {{"liblzma " LZMA_VERSION_STRING, 1,
              [](std::string_view in, char* out, std::size_t cap) { return Xz(in, out, cap, 1); }}};
        for (const unsigned n : threads) {
            c.push_back({"liblzma " LZMA_VERSION_STRING " mt", n,
                         [n](std::string_view in, char* out, std::size_t cap) {
                             return Xz(in, out, cap, n);
                         }});
        }
        break;
    case dz::Format::Bzip2:
        c = {{"libbz2", 1, Bzip2}};
        break;
    case dz::Format::None:
        break;
    }
    c.push_back({"Decompress.cpp", 1, Module(f, 1)});
    for (const unsigned n : threads) {
        if (n > 1) {
            c.push_back({"Decompress.cpp", n, Module(f, n)});
        }
    }
    return c;
}

// CPU time of the whole process (all threads), in seconds.
double CpuSeconds() {
    timespec t{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

std::string ReadFile(const char* name) {
    std::ifstream f(name, std::ios::binary);
    if (!f) {
        Fail("cannot open input");
    }
    return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

} // namespace

int main(int argc, char** argv) {
    int runs = 3;
    std::vector<unsigned> threads;
    std::string only;
    std::vector<const char*> files;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--runs") == 0 && i + 1 < argc) {
            runs = std::atoi(argv[++i]);
        } else if (std::strcmp(argv[i], "--threads") == 0 && i + 1 < argc) {
            for (const char* p = argv[++i]; *p != '\0';) {
                char* end = nullptr;
                threads.push_back(static_cast<unsigned>(std::strtoul(p, &end, 10)));
                p = *end == ',' ? end + 1 : end;
                if (end == p && *p != '\0') {
                    break;
                }
            }
        } else if (std::strcmp(argv[i], "--only") == 0 && i + 1 < argc) {
            only = argv[++i];
        } else {
            files.push_back(argv[i]);
        }
    }
    if (files.empty()) {
        std::fprintf(
            stderr,
            "usage: decode_bench [--runs N] [--threads N[,N...]] [--only LIBRARY] FILE...\n");
        return 2;
    }
    if (threads.empty()) {
        threads.push_back(4);
    }
    std::printf("%-28s %-6s %-30s %7s %9s %9s %9s\n", "file", "format", "library", "threads",
                "seconds", "MB/s", "cpu s");
    for (const char* name : files) {
        const std::string in = ReadFile(name);
        const dz::Format format = dz::Detect(std::string_view(in).substr(0, 8));
        if (format == dz::Format::None) {
            std::fprintf(stderr, "%s: not compressed\n", name);
            continue;
        }
        // Learn the decoded size with the module itself into a vector.
        std::vector<char> out;
        {
            struct VectorSink : dz::Sink {
                std::vector<char>& v;
                std::size_t used = 0;
                explicit VectorSink(std::vector<char>& v) : v(v) {}
                char* Room(std::size_t atLeast, std::size_t& got) override {
                    if (v.size() - used < atLeast) {
                        v.resize(std::max(used + atLeast, v.size() * 2));
                    }
                    got = v.size() - used;
                    return v.data() + used;
                }
                void Commit(std::size_t written) override { used += written; }
            } sink(out);
            dz::Decode(format, in, sink, 1);
            out.resize(sink.used + (1u << 20)); // touched: resize writes zeros
        }
        const std::size_t expected = out.size() - (1u << 20);
        const char* base = std::strrchr(name, '/');
        base = base ? base + 1 : name;
        // Runs go round the decoders, so a slow spell of the machine
        // falls on all of them alike.
        std::vector<Candidate> candidates;
        for (Candidate& c : Candidates(format, threads)) {
            if (c.library.rfind(only, 0) == 0) {
                candidates.push_back(std::move(c));
            }
        }
        std::vector<double> wall(candidates.size(), 1e99);
        std::vector<double> cpu(candidates.size(), 1e99);
        std::vector<std::string> failed(candidates.size());
        for (int r = 0; r < runs; ++r) {
            for (std::size_t k = 0; k < candidates.size(); ++k) {
                const Candidate& c = candidates[k];
                if (!failed[k].empty()) {
                    continue;
                }
                const auto t0 = std::chrono::steady_clock::now();
                const double c0 = CpuSeconds();
                std::size_t got = 0;
                try {
                    got = c.decode(in, out.data(), out.size());
                } catch (const std::exception& e) {
                    failed[k] = std::string("failed: ") + e.what();
                    continue;
                }
                const double dc = CpuSeconds() - c0;
                const std::chrono::duration<double> dt = std::chrono::steady_clock::now() - t0;
                if (got != expected) {
                    failed[k] = "wrong size " + std::to_string(got);
                    continue;
                }
                wall[k] = std::min(wall[k], dt.count());
                cpu[k] = std::min(cpu[k], dc);
            }
        }
        for (std::size_t k = 0; k < candidates.size(); ++k) {
            const Candidate& c = candidates[k];
            if (!failed[k].empty()) {
                std::printf("%-28s %-6s %-30s %7u   %s\n", base, Name(format), c.library.c_str(),
                            c.threads, failed[k].c_str());
            } else {
                std::printf("%-28s %-6s %-30s %7u %9.3f %9.0f %9.3f\n", base, Name(format),
                            c.library.c_str(), c.threads, wall[k], expected / wall[k] / 1e6,
                            cpu[k]);
            }
            std::fflush(stdout);
        }
    }
}
