// SPDX-License-Identifier: MIT
// Compressed logs made by the system's own tools (gzip, bgzip, bzip2, xz,
// zstd, pzstd) decode to exactly the bytes they were made from, on one thread
// and on four; broken ones fail with a DecodeError that names the cause; a
// sink that runs out of memory stops the decoding with std::bad_alloc and
// leaves nothing behind; plain text is never taken for a compressed file.
#include "source/Decompress.h"
#include "source/Memory.h"
#include "Parallel.h"

#include "fixture.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <new>
#include <random>
#include <string>
#include <tuple>
#include <vector>

namespace dz = varnoki::decompress;
using dz::Format;

namespace {

// A W3C log of about 6 MB, compressible as real logs are.
std::string MakeLog() {
    std::mt19937 rng(14);
    std::string log = "#Version: 1.0\r\n#Fields: date time s-ip cs-method cs-uri-stem c-ip "
                      "cs(User-Agent) sc-status time-taken\r\n";
    const char* agents[] = {"Mozilla/5.0+(X11;+Linux+x86_64)", "curl/8.5.0", "-",
                            "Mozilla/5.0+(iPhone;+CPU+iPhone+OS+17_2)"};
    while (log.size() < 6'000'000) {
        log += "2026-01-01 00:" + std::to_string(10 + rng() % 50) + ":" +
               std::to_string(10 + rng() % 50) + " 10.0.0.1 " + (rng() % 8 ? "GET" : "POST") +
               " /p" + std::to_string(rng() % 5000) + ".html 192.168." +
               std::to_string(rng() % 256) + "." + std::to_string(rng() % 256) + " " +
               agents[rng() % 4] + " 200 " + std::to_string(rng() % 1000) + "\r\n";
    }
    return log;
}

std::string ReadAll(const std::string& name) {
    std::ifstream f(name, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

bool HaveTool(const char* tool) {
    return std::system(("command -v " + std::string(tool) + " >/dev/null 2>&1").c_str()) == 0;
}

// The plain log on disk as `in` and in three pieces `p1 p2 p3` (cut
// anywhere, not at line ends), shared by every case.
class Workspace {
public:
    static Workspace& Get() {
        static Workspace w;
        return w;
    }
    const std::string& Plain() const { return plain_; }
    // Piece k (1, 2, 3) of the plain log.
    const std::string& Part(int k) const { return parts_[static_cast<std::size_t>(k - 1)]; }

    // Runs `script` (sh) in the workspace; it writes `out`, which is returned.
    std::string Make(const std::string& script) {
        if (const auto it = made_.find(script); it != made_.end()) {
            return it->second;
        }
        const std::string dir = dir_.Path().string();
        const std::string command = "cd '" + dir + "' && { " + script + "; } > out";
        if (std::system(command.c_str()) != 0) {
            ADD_FAILURE() << "failed: " << script;
        }
        return made_[script] = ReadAll(dir + "/out");
    }

private:
    Workspace() : plain_(MakeLog()) {
        const std::size_t a = plain_.size() / 3 + 17;
        const std::size_t b = 2 * plain_.size() / 3 + 5;
        parts_ = {plain_.substr(0, a), plain_.substr(a, b - a), plain_.substr(b)};
        dir_.Write("in", plain_);
        dir_.Write("p1", parts_[0]);
        dir_.Write("p2", parts_[1]);
        dir_.Write("p3", parts_[2]);
    }
    TempDir dir_;
    std::string plain_;
    std::vector<std::string> parts_;
    std::map<std::string, std::string> made_;
};

// A sink that grants exactly what is asked, moves its buffer to a new
// allocation at every Room (so a decoder that kept a pointer into earlier
// output reads freed memory, which AddressSanitizer reports), checks the
// Room/Commit order, and throws std::bad_alloc past `limit` bytes.
class MovingSink : public dz::Sink {
public:
    explicit MovingSink(std::size_t limit = SIZE_MAX) : limit_(limit) {}
    char* Room(std::size_t atLeast, std::size_t& got) override {
        EXPECT_FALSE(open_) << "Room twice without a Commit";
        EXPECT_GT(atLeast, 0u);
        if (atLeast > limit_ - used_) {
            throw std::bad_alloc();
        }
        auto moved = std::make_unique<char[]>(used_ + atLeast);
        std::copy(data_.get(), data_.get() + used_, moved.get());
        data_ = std::move(moved);
        granted_ = got = atLeast;
        open_ = true;
        return data_.get() + used_;
    }
    void Commit(std::size_t written) override {
        EXPECT_TRUE(open_) << "Commit without a Room";
        EXPECT_LE(written, granted_);
        used_ += written;
        open_ = false;
    }
    std::string Bytes() const { return {data_.get(), used_}; }

private:
    std::unique_ptr<char[]> data_;
    std::size_t used_ = 0;
    std::size_t granted_ = 0;
    std::size_t limit_;
    bool open_ = false;
};

enum class Change {
    None,
    TruncateHalf,
    DropLastByte,
    FlipMiddle,
    LieFirstBgzfSize,
    LieFirstBgzfBlockSize
};

std::string Changed(std::string bytes, Change change) {
    switch (change) {
    case Change::None:
        break;
    case Change::TruncateHalf:
        bytes.resize(bytes.size() / 2);
        break;
    case Change::DropLastByte:
        bytes.pop_back();
        break;
    case Change::FlipMiddle:
        bytes[bytes.size() / 2] = static_cast<char>(bytes[bytes.size() / 2] ^ 0x55);
        break;
    case Change::LieFirstBgzfBlockSize: {
        // BSIZE, which gzip does not read, says the block is shorter.
        const unsigned size =
            (static_cast<unsigned char>(bytes[16]) | static_cast<unsigned char>(bytes[17]) << 8) -
            100;
        bytes[16] = static_cast<char>(size & 0xff);
        bytes[17] = static_cast<char>(size >> 8);
        break;
    }
    case Change::LieFirstBgzfSize: {
        // BSIZE sits at bytes 16-17 of a bgzip block; ISIZE ends the block.
        const std::size_t size =
            (static_cast<unsigned char>(bytes[16]) | static_cast<unsigned char>(bytes[17]) << 8) +
            1;
        bytes[size - 4] = static_cast<char>(bytes[size - 4] ^ 0x01);
        break;
    }
    }
    return bytes;
}

struct Case {
    const char* name;
    Format format;
    const char* tool; // needed beyond the always-present ones; nullptr: none
    const char* script;
    Change change;
    // Success: the whole plain log, or nothing; with `tail` bytes of padding.
    // Failure: the message starts with `error`.
    bool empty = false;
    std::size_t tail = 0;
    const char* error = nullptr;
};

const Case kCases[] = {
    {"gzip", Format::Gzip, nullptr, "gzip -c in", Change::None},
    {"gzip_no_name", Format::Gzip, nullptr, "gzip -n -c < in", Change::None},
    {"gzip_members", Format::Gzip, nullptr, "gzip -c p1; gzip -c p2; gzip -1 -c p3", Change::None},
    {"gzip_zero_tail", Format::Gzip, nullptr, "gzip -c in; head -c 100 /dev/zero", Change::None,
     false, 100},
    {"gzip_garbage_tail", Format::Gzip, nullptr, "gzip -c in; printf 'garbage'", Change::None,
     false, 0, "data after the compressed stream at byte"},
    {"gzip_zeros_then_garbage", Format::Gzip, nullptr, "gzip -c in; printf '\\000\\000x'",
     Change::None, false, 0, "data after the compressed stream at byte"},
    {"gzip_then_zstd", Format::Gzip, "zstd", "gzip -c p1; zstd -q -c p2", Change::None, false, 0,
     "data after the compressed stream at byte"},
    {"gzip_empty", Format::Gzip, nullptr, "gzip -c < /dev/null", Change::None, true},
    {"gzip_truncated", Format::Gzip, nullptr, "gzip -c in", Change::TruncateHalf, false, 0,
     "truncated gzip stream"},
    {"gzip_truncated_trailer", Format::Gzip, nullptr, "gzip -c in", Change::DropLastByte, false, 0,
     "truncated gzip stream"},
    {"gzip_corrupt", Format::Gzip, nullptr, "gzip -c in", Change::FlipMiddle, false, 0,
     "corrupt gzip stream"},
    {"gzip_cut_next_magic", Format::Gzip, nullptr, "gzip -c in; printf '\\037'", Change::None,
     false, 0, "truncated gzip stream"},
    {"gzip_next_member_bad_method", Format::Gzip, nullptr,
     "gzip -c in; printf '\\037\\213\\011\\000junkjunkjunk'", Change::None, false, 0,
     "corrupt gzip stream: unknown compression method 9"},
    {"bgzf", Format::Gzip, "bgzip", "bgzip -c in", Change::None},
    {"bgzf_members", Format::Gzip, "bgzip", "bgzip -c p1; bgzip -c p2; gzip -c p3", Change::None},
    {"bgzf_truncated", Format::Gzip, "bgzip", "bgzip -c in", Change::TruncateHalf, false, 0,
     "truncated gzip stream"},
    {"bgzf_corrupt", Format::Gzip, "bgzip", "bgzip -c in", Change::FlipMiddle, false, 0,
     "corrupt gzip stream"},
    {"bgzf_lying_size", Format::Gzip, "bgzip", "bgzip -c in", Change::LieFirstBgzfSize, false, 0,
     "corrupt gzip stream"},
    {"bgzf_lying_block_size", Format::Gzip, "bgzip", "bgzip -c in", Change::LieFirstBgzfBlockSize},
    {"bzip2", Format::Bzip2, nullptr, "bzip2 -c in", Change::None},
    {"bzip2_streams", Format::Bzip2, nullptr, "bzip2 -c p1; bzip2 -1 -c p2; bzip2 -c p3",
     Change::None},
    {"bzip2_garbage_tail", Format::Bzip2, nullptr, "bzip2 -c in; printf 'garbage'", Change::None,
     false, 0, "data after the compressed stream at byte"},
    {"bzip2_zero_tail", Format::Bzip2, nullptr, "bzip2 -c in; head -c 10 /dev/zero", Change::None,
     false, 10},
    {"bzip2_empty", Format::Bzip2, nullptr, "bzip2 -c < /dev/null", Change::None, true},
    {"bzip2_truncated", Format::Bzip2, nullptr, "bzip2 -c in", Change::TruncateHalf, false, 0,
     "truncated bzip2 stream"},
    {"bzip2_truncated_end", Format::Bzip2, nullptr, "bzip2 -c in", Change::DropLastByte, false, 0,
     "truncated bzip2 stream"},
    {"bzip2_corrupt", Format::Bzip2, nullptr, "bzip2 -c in", Change::FlipMiddle, false, 0,
     "corrupt bzip2 stream"},
    {"bzip2_bad_next_stream", Format::Bzip2, nullptr, "bzip2 -c in; printf 'BZh9junkjunkjunk'",
     Change::None, false, 0, "corrupt bzip2 stream"},
    {"xz", Format::Xz, nullptr, "xz -c in", Change::None},
    {"xz_streams", Format::Xz, nullptr, "xz -c p1; xz -1 -c p2; xz -c p3", Change::None},
    {"xz_padding", Format::Xz, nullptr,
     "xz -c p1; head -c 4 /dev/zero; xz -c p2; xz -c p3; head -c 8 /dev/zero", Change::None},
    {"xz_blocks", Format::Xz, nullptr, "xz -T2 --block-size=1MiB -c in", Change::None},
    {"xz_empty", Format::Xz, nullptr, "xz -c < /dev/null", Change::None, true},
    {"xz_truncated", Format::Xz, nullptr, "xz -c in", Change::TruncateHalf, false, 0,
     "truncated xz stream"},
    {"xz_blocks_truncated", Format::Xz, nullptr, "xz -T2 --block-size=1MiB -c in",
     Change::TruncateHalf, false, 0, "truncated xz stream"},
    {"xz_corrupt", Format::Xz, nullptr, "xz -c in", Change::FlipMiddle, false, 0,
     "corrupt xz stream"},
    {"xz_blocks_corrupt", Format::Xz, nullptr, "xz -T2 --block-size=1MiB -c in", Change::FlipMiddle,
     false, 0, "corrupt xz stream"},
    {"xz_garbage_tail", Format::Xz, nullptr, "xz -c in; printf 'garbage!garbage!'", Change::None,
     false, 0, "corrupt xz stream"},
    {"zstd", Format::Zstd, "zstd", "zstd -q -c in", Change::None},
    {"zstd_frames", Format::Zstd, "zstd", "zstd -q -c p1; zstd -q -1 -c p2; zstd -q -c p3",
     Change::None},
    {"zstd_unsized_frames", Format::Zstd, "zstd",
     "zstd -q < p1; zstd -q < p2; zstd -q --no-check < p3", Change::None},
    {"zstd_mixed_frames", Format::Zstd, "zstd", "zstd -q -c p1; zstd -q < p2; zstd -q -c p3",
     Change::None},
    {"zstd_skippable", Format::Zstd, "zstd",
     "printf 'P*M\\030\\002\\000\\000\\000ab'; zstd -q -c p1; "
     "printf '\\137*M\\030\\005\\000\\000\\000hello'; zstd -q -c p2; zstd -q -c p3",
     Change::None},
    {"pzstd", Format::Zstd, "pzstd", "pzstd -q -p 2 -c in", Change::None},
    {"zstd_empty", Format::Zstd, "zstd", "zstd -q -c < /dev/null", Change::None, true},
    {"zstd_truncated", Format::Zstd, "zstd", "zstd -q -c in", Change::TruncateHalf, false, 0,
     "truncated zstd frame"},
    {"zstd_truncated_end", Format::Zstd, "zstd", "zstd -q -c in", Change::DropLastByte, false, 0,
     "truncated zstd frame"},
    {"zstd_frames_truncated", Format::Zstd, "zstd", "zstd -q -c p1; zstd -q -c p2; zstd -q -c p3",
     Change::TruncateHalf, false, 0, "truncated zstd frame"},
    {"zstd_corrupt", Format::Zstd, "zstd", "zstd -q -c in", Change::FlipMiddle, false, 0,
     "corrupt zstd frame"},
    {"zstd_frames_corrupt", Format::Zstd, "zstd", "zstd -q -c p1; zstd -q -c p2; zstd -q -c p3",
     Change::FlipMiddle, false, 0, "corrupt zstd frame"},
    {"zstd_unsized_corrupt", Format::Zstd, "pzstd", "pzstd -q -p 2 -c in", Change::FlipMiddle,
     false, 0, "corrupt zstd frame"},
    {"zstd_unsized_frames_corrupt", Format::Zstd, "zstd",
     "zstd -q < p1; zstd -q < p2; zstd -q < p3", Change::FlipMiddle, false, 0,
     "corrupt zstd frame"},
    {"zstd_garbage_tail", Format::Zstd, "zstd", "zstd -q -c in; printf 'garbage!'", Change::None,
     false, 0, "corrupt zstd frame"},
};

class DecodeCase : public ::testing::TestWithParam<std::tuple<Case, unsigned>> {};

// Every case on one thread and on four: the same bytes, the same failure.
TEST_P(DecodeCase, DecodesToThePlainBytesOrFailsWithItsCause) {
    const auto& [c, threads] = GetParam();
    if (c.tool != nullptr && !HaveTool(c.tool)) {
        GTEST_SKIP() << c.tool << " is not installed (scripts/lib.sh installs it)";
    }
    Workspace& w = Workspace::Get();
    const std::string compressed = Changed(w.Make(c.script), c.change);
    ASSERT_FALSE(compressed.empty());
    EXPECT_EQ(dz::Detect(std::string_view(compressed).substr(0, 8)), c.format);

    const std::size_t drawn = varnoki::memory::Drawn();
    MovingSink sink;
    if (c.error != nullptr) {
        try {
            dz::Decode(c.format, compressed, sink, threads);
            ADD_FAILURE() << "decoded without a failure";
        } catch (const dz::DecodeError& e) {
            EXPECT_EQ(std::string(e.what()).rfind(c.error, 0), 0u) << e.what();
        }
    } else {
        const dz::Decoded result = dz::Decode(c.format, compressed, sink, threads);
        const std::string bytes = sink.Bytes();
        EXPECT_EQ(bytes.size(), c.empty ? 0 : w.Plain().size());
        EXPECT_TRUE(bytes == (c.empty ? std::string() : w.Plain())) << "decoded bytes differ";
        EXPECT_EQ(result.padding, c.tail);
    }
    // The libraries' working memory went back to the budget.
    EXPECT_EQ(varnoki::memory::Drawn(), drawn);
}

INSTANTIATE_TEST_SUITE_P(Formats, DecodeCase,
                         ::testing::Combine(::testing::ValuesIn(kCases), ::testing::Values(1u, 4u)),
                         [](const auto& info) {
                             return std::string(std::get<0>(info.param).name) + "_" +
                                    std::to_string(std::get<1>(info.param)) + "_threads";
                         });

// The CRC-32 of gzip (reflected 0xEDB88320), for headers the test builds.
std::uint32_t Crc32(std::string_view bytes) {
    std::uint32_t crc = 0xffffffffu;
    for (const char ch : bytes) {
        crc ^= static_cast<unsigned char>(ch);
        for (int k = 0; k < 8; ++k) {
            crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1u)));
        }
    }
    return ~crc;
}

// Member headers with every optional field gzip defines, built around the
// deflate data and trailer that gzip wrote: the fields are passed over, a
// header checksum is checked, reserved flags are refused.
TEST(DecodeGzipHeader, OptionalFieldsAreReadAndCheckedAsGzipDoes) {
    Workspace& w = Workspace::Get();
    const std::string body = w.Make("gzip -n -c in").substr(10);
    struct HeaderCase {
        const char* name;
        unsigned char flags;
        std::string fields;
        bool goodCrc;
        const char* error;
    };
    const std::string extra = std::string("\x0a\x00", 2) + "ab" + std::string("\x06\x00", 2) +
                              "xyzxyz"; // one subfield "ab" of 6 bytes
    const HeaderCase cases[] = {
        {"extra", 0x04, extra, true, nullptr},
        {"name", 0x08, std::string("access.log\0", 11), true, nullptr},
        {"comment", 0x10, std::string("rotated\0", 8), true, nullptr},
        {"all_with_crc", 0x1e, extra + std::string("a\0b\0", 4), true, nullptr},
        {"bad_header_crc", 0x02, "", false, "corrupt gzip stream: header checksum mismatch"},
        {"reserved_flag", 0x20, "", true, "corrupt gzip stream: reserved header flags set"},
        {"name_cut", 0x08, "access.log", true, "truncated gzip stream"},
    };
    for (const HeaderCase& h : cases) {
        SCOPED_TRACE(h.name);
        std::string member = std::string("\x1f\x8b\x08", 3) + static_cast<char>(h.flags) +
                             std::string(6, '\0') + h.fields;
        if (h.name == std::string("name_cut")) {
            // The name runs to the end of the file: no terminating NUL.
        } else {
            if ((h.flags & 0x02) != 0) {
                const std::uint32_t crc = Crc32(member) ^ (h.goodCrc ? 0 : 1);
                member += static_cast<char>(crc & 0xff);
                member += static_cast<char>(crc >> 8 & 0xff);
            }
            member += body;
        }
        EXPECT_EQ(dz::Detect(std::string_view(member).substr(0, 8)),
                  (h.flags & 0xe0) != 0 ? Format::None : Format::Gzip);
        MovingSink sink;
        try {
            dz::Decode(Format::Gzip, member, sink, 1);
            EXPECT_EQ(h.error, nullptr) << "decoded without a failure";
            EXPECT_TRUE(sink.Bytes() == w.Plain()) << "decoded bytes differ";
        } catch (const dz::DecodeError& e) {
            ASSERT_NE(h.error, nullptr) << e.what();
            EXPECT_EQ(std::string(e.what()).rfind(h.error, 0), 0u) << e.what();
        }
    }
}

// Plain text whose first bytes happen to be the start of a magic number is
// not a compressed file; the full magic number of each format is.
TEST(Detect, NeedsTheWholeMagicNumber) {
    using namespace std::string_literals;
    const std::pair<std::string, Format> cases[] = {
        {"", Format::None},
        {"#Fields: date time cs-method\r\n", Format::None},
        {"\x1f"s, Format::None},
        {"\x1f"
         "2026-01-01 GET /a\n"s,
         Format::None},
        {"\x1f\x8b"s, Format::None},
        {"\x1f\x8bGET /a\n"s, Format::None},
        {"\x1f\x8b\x09\x00"s, Format::None},         // method 9 is not deflate
        {"\x1f\x8b\x08\xe0\0\0\0\0"s, Format::None}, // reserved flags
        {"\x1f\x8b\x08"s, Format::Gzip},             // cut after the magic: a truncated gzip
        {"\x1f\x8b\x08\x08\0\0\0\0"s, Format::Gzip},
        {"BZh9 is how it starts"s, Format::None},
        {"BZh"s, Format::None},
        {"BZh91AY&SY"s, Format::Bzip2},
        {"BZh9\x17\x72\x45\x38\x50\x90"s, Format::Bzip2}, // an empty stream
        {"BZh01AY&SY"s, Format::None},
        {"\xfd"
         "7zXZ"s,
         Format::None},
        {"\xfd"
         "7zXZ\0\0\x01"s,
         Format::Xz},
        {"\xfd"
         "7zXZ\0\x01\x01"s,
         Format::None},
        {"\x28\xb5\x2f"s, Format::None},
        {"\x28\xb5\x2f\xfd"s, Format::Zstd},
        {"\x50\x2a\x4d\x18\0\0\0\0"s, Format::Zstd}, // a skippable frame first
        {"\x5f\x2a\x4d\x18"s, Format::Zstd},
        {"P*M "s, Format::None},
    };
    for (const auto& [head, format] : cases) {
        EXPECT_EQ(dz::Detect(head), format) << "head of " << head.size() << " bytes";
    }
    EXPECT_STREQ(dz::FormatName(Format::Zstd), "zstd");
    EXPECT_STREQ(dz::FormatName(Format::None), "plain");
}

struct BudgetGuard {
    ~BudgetGuard() {
        varnoki::memory::SetCeiling(0);
        varnoki::parallel::PinWorkers(0);
    }
};

// A sink that runs out midway: std::bad_alloc comes out of Decode on every
// path (streaming, blocks and frames side by side, scratch buffers), and
// everything the libraries held is freed (the budget is back where it was;
// LeakSanitizer checks the rest).
TEST(DecodeMemory, SinkRunningOutStopsWithBadAlloc) {
    struct MemoryCase {
        const char* tool;
        const char* script;
        Format format;
        unsigned threads;
    };
    const MemoryCase cases[] = {
        {nullptr, "gzip -c in", Format::Gzip, 1},
        {"bgzip", "bgzip -c in", Format::Gzip, 4},
        {nullptr, "bzip2 -c in", Format::Bzip2, 1},
        {nullptr, "xz -c in", Format::Xz, 1},
        {nullptr, "xz -T2 --block-size=1MiB -c in", Format::Xz, 4},
        {"zstd", "zstd -q -c in", Format::Zstd, 1},
        {"zstd", "zstd -q -c p1; zstd -q -c p2; zstd -q -c p3", Format::Zstd, 4},
        {"pzstd", "pzstd -q -p 2 -c in", Format::Zstd, 4},
    };
    Workspace& w = Workspace::Get();
    for (const MemoryCase& c : cases) {
        SCOPED_TRACE(c.script);
        if (c.tool != nullptr && !HaveTool(c.tool)) {
            continue;
        }
        const std::string compressed = w.Make(c.script);
        const std::size_t drawn = varnoki::memory::Drawn();
        MovingSink sink(w.Plain().size() / 2);
        EXPECT_THROW(dz::Decode(c.format, compressed, sink, c.threads), std::bad_alloc);
        EXPECT_EQ(varnoki::memory::Drawn(), drawn);
    }
}

// The decoders' own working memory (an xz dictionary, a bzip2 block, a zstd
// window) is drawn from the memory budget: a budget too small for it fails
// with std::bad_alloc before any output is asked for.
TEST(DecodeMemory, LibraryWorkingMemoryDrawsFromTheBudget) {
    BudgetGuard guard;
    Workspace& w = Workspace::Get();
    const std::pair<const char*, Format> cases[] = {
        {"xz -c in", Format::Xz},
        {"bzip2 -9 -c in", Format::Bzip2},
        {"zstd -q < in", Format::Zstd}, // no stated size: streamed, with a window
    };
    for (const auto& [script, format] : cases) {
        SCOPED_TRACE(script);
        const std::string compressed = w.Make(script);
        varnoki::memory::SetCeiling(varnoki::memory::Drawn() + (512 << 10));
        MovingSink sink;
        EXPECT_THROW(dz::Decode(format, compressed, sink, 1), std::bad_alloc);
        varnoki::memory::SetCeiling(0);
    }
}

// Bombs: a few hundred kilobytes that decode to hundreds of MiB of zeros
// never get more than the sink grants; the sink's refusal ends the decoding.
TEST(DecodeMemory, BombsStopAtTheSinksLimit) {
    const std::pair<const char*, Format> cases[] = {
        {"head -c 512M /dev/zero | gzip -1", Format::Gzip},
        {"head -c 512M /dev/zero | zstd -q --no-progress", Format::Zstd},
        {"head -c 256M /dev/zero > z; zstd -q -c z; zstd -q -c z; rm z", Format::Zstd},
        {"for i in 1 2 3 4 5 6 7 8; do head -c 64M /dev/zero | zstd -q; done", Format::Zstd},
        {"for i in 1 2 3 4 5 6 7 8; do head -c 1M /dev/zero | zstd -q; done", Format::Zstd},
    };
    Workspace& w = Workspace::Get();
    for (const auto& [script, format] : cases) {
        SCOPED_TRACE(script);
        if (format == Format::Zstd && !HaveTool("zstd")) {
            continue;
        }
        const std::string compressed = w.Make(script);
        EXPECT_LT(compressed.size(), std::size_t{4} << 20);
        for (const unsigned threads : {1u, 4u}) {
            MovingSink sink(std::size_t{6} << 20);
            EXPECT_THROW(dz::Decode(format, compressed, sink, threads), std::bad_alloc);
        }
    }
}

// Frames without a stated size decoded side by side: one that outgrows its
// scratch buffer is decoded again straight into the sink, in its place.
TEST(DecodeZstd, FrameTooLargeForItsScratchBufferKeepsItsPlace) {
    if (!HaveTool("zstd")) {
        GTEST_SKIP() << "zstd is not installed (scripts/lib.sh installs it)";
    }
    Workspace& w = Workspace::Get();
    const std::string compressed = w.Make(
        "zstd -q < p1; head -c 40M /dev/zero | zstd -q; zstd -q < p2; zstd -q < p3; zstd -q < p1");
    const std::string expected =
        w.Part(1) + std::string(std::size_t{40} << 20, '\0') + w.Part(2) + w.Part(3) + w.Part(1);
    for (const unsigned threads : {1u, 4u}) {
        MovingSink sink;
        dz::Decode(Format::Zstd, compressed, sink, threads);
        EXPECT_TRUE(sink.Bytes() == expected) << "decoded bytes differ on " << threads;
    }
}

} // namespace
