// SPDX-License-Identifier: MIT
// The loader against a hostile world: files that shrink or grow while they
// are read, logs that need more memory than the budget allows, the signal
// dispositions a load must leave alone, and the tally's keyed hash.
#include "count/Hash.h"
#include "LogAnalysis.h"
#include "source/Memory.h"
#include "Parallel.h"
#include "source/StringList.h"

#include "fixture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using varnoki::EFOpenError;
using varnoki::OpenFailure;
using varnoki::TLogAnalysis;
using varnoki::TStringList;

namespace {

const std::string kHead = "#Version: 1.0\n#Fields: cs-method cs-uri-stem\n";

std::string Repeat(const std::string& s, int n) {
    std::string out;
    out.reserve(s.size() * static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) {
        out += s;
    }
    return out;
}

// A log of `n` GET lines with `n` distinct values.
std::string DistinctLog(int n) {
    std::string log = kHead;
    for (int i = 0; i < n; ++i) {
        log += "GET /v" + std::to_string(i) + "\n";
    }
    return log;
}

// Restores the budget and the piece count whatever a test does.
struct BudgetGuard {
    ~BudgetGuard() {
        varnoki::memory::SetCeiling(0);
        varnoki::parallel::PinWorkers(0);
    }
};

// SipHash-2-4 of the bytes 00, 01, ... (len of them) under the key 00..0f,
// from the reference vectors of its authors; SipHash-1-3 shares the code
// and differs only in its round counts.
TEST(KeyedHash, MatchesTheReferenceVectors) {
    const varnoki::hash::Key key{0x0706050403020100ULL, 0x0f0e0d0c0b0a0908ULL};
    const std::pair<int, std::uint64_t> vectors[] = {
        {0, 0x726fdb47dd0e0e31ULL}, {1, 0x74f839c593dc67fdULL},  {2, 0x0d6c8009d9a94f5aULL},
        {8, 0x93f5f5799a932462ULL}, {15, 0xa129ca6149be45e5ULL},
    };
    std::string message;
    for (int i = 0; i < 64; ++i) {
        message.push_back(static_cast<char>(i));
    }
    for (const auto& [len, expected] : vectors) {
        EXPECT_EQ((varnoki::hash::SipHash<2, 4>(key, std::string_view(message).substr(0, len))),
                  expected)
            << "length " << len;
    }
    // The key is drawn, not fixed.
    const varnoki::hash::Key& process = varnoki::hash::ProcessKey();
    EXPECT_FALSE(process.k0 == 0 && process.k1 == 0);
}

// The hash reads a value's last bytes with word loads inside the value; it
// must give what the definition gives, which takes the message byte by byte,
// for every length around the word size and every alignment.
TEST(KeyedHash, EveryLengthAndAlignmentMatchesTheDefinition) {
    const auto rotl = [](std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); };
    const auto reference = [&](const varnoki::hash::Key& key, const unsigned char* m,
                               std::size_t len) {
        std::uint64_t v[4] = {key.k0 ^ 0x736f6d6570736575ULL, key.k1 ^ 0x646f72616e646f6dULL,
                              key.k0 ^ 0x6c7967656e657261ULL, key.k1 ^ 0x7465646279746573ULL};
        const auto round = [&] {
            v[0] += v[1]; v[1] = rotl(v[1], 13); v[1] ^= v[0]; v[0] = rotl(v[0], 32);
            v[2] += v[3]; v[3] = rotl(v[3], 16); v[3] ^= v[2];
            v[0] += v[3]; v[3] = rotl(v[3], 21); v[3] ^= v[0];
            v[2] += v[1]; v[1] = rotl(v[1], 17); v[1] ^= v[2]; v[2] = rotl(v[2], 32);
        };
        // Every word of the message, the last one padded and holding the length.
        for (std::size_t w = 0; w <= len / 8; ++w) {
            std::uint64_t word = w == len / 8 ? std::uint64_t{len & 0xff} << 56 : 0;
            for (std::size_t i = 0; i < 8 && w * 8 + i < len; ++i)
                word |= std::uint64_t{m[w * 8 + i]} << (8 * i);
            v[3] ^= word;
            round();
            v[0] ^= word;
        }
        v[2] ^= 0xff;
        for (int i = 0; i < 3; ++i)
            round();
        return v[0] ^ v[1] ^ v[2] ^ v[3];
    };
    const varnoki::hash::Key key{0x0123456789abcdefULL, 0x0fedcba987654321ULL};
    unsigned char bytes[96];
    for (std::size_t i = 0; i < sizeof bytes; ++i)
        bytes[i] = static_cast<unsigned char>(i * 37 + 11);
    for (std::size_t offset = 0; offset < 8; ++offset) {
        for (std::size_t len = 0; len <= 40; ++len) {
            const std::string_view value(reinterpret_cast<const char*>(bytes) + offset, len);
            EXPECT_EQ((varnoki::hash::SipHash<1, 3>(key, value)), reference(key, bytes + offset, len))
                << "length " << len << ", offset " << offset;
        }
    }
}

// The writer check must leave every signal disposition as it found it.
TEST(Loader, LeavesSignalDispositionsAlone) {
    TempDir dir;
    const std::string name = dir.Write("a.log", kHead + "GET /a\n");
    for (const int sig : {SIGIO, SIGURG, SIGWINCH}) {
        struct sigaction before {};
        ASSERT_EQ(::sigaction(sig, nullptr, &before), 0);
        TStringList list;
        list.LoadFromFile(name);
        struct sigaction after {};
        ASSERT_EQ(::sigaction(sig, nullptr, &after), 0);
        EXPECT_EQ(after.sa_handler, before.sa_handler) << "signal " << sig;
    }
}

// A mapped log that another program cuts short after the load: the count
// that runs into the lost part fails as a read failure; the process lives.
TEST(Loader, LogCutShortAfterTheLoadFailsTheCount) {
    TempDir dir;
    const std::string name = dir.Write("cut.log", kHead + Repeat("GET /a\n", 600000));
    TLogAnalysis log;
    log.LogLines.LoadFromFile(name);
    log.ReadFieldNames();
    log.FieldName = "cs-uri-stem";
    ASSERT_EQ(::truncate(name.c_str(), 4096), 0);
    try {
        log.CountRequests();
        FAIL() << "the count went on over the lost part of the file";
    } catch (const EFOpenError& e) {
        EXPECT_EQ(e.Cause(), OpenFailure::Shrunk);
    }
}

// Another program truncates the log again and again while it is loaded and
// counted, in pieces and in one pass: every outcome is the whole tally or a
// read failure, never a crash and never a wrong count.
TEST(Loader, LogTruncatedWhileReadIsCountedWholeOrFails) {
    TempDir dir;
    const int lines = 400000;
    const std::string bytes = kHead + Repeat("GET /a\n", lines);
    const std::string name = (dir.Path() / "shrinking.log").string();
    int failures = 0;
    for (int round = 0; round < 12; ++round) {
        varnoki::parallel::PinWorkers(round % 2 == 0 ? 1 : 4);
        dir.Write("shrinking.log", bytes);
        std::atomic<bool> go{false};
        std::thread cutter([&] {
            while (!go.load()) {
            }
            for (off_t size = static_cast<off_t>(bytes.size()); size > 0; size -= 97 * 1024) {
                (void)!::truncate(name.c_str(), size);
            }
        });
        TLogAnalysis log;
        try {
            go = true;
            log.LogLines.LoadFromFile(name);
            log.ReadFieldNames();
            log.FieldName = "cs-uri-stem";
            log.CountRequests();
            // Whatever part was read, it was read consistently: every whole
            // line counts "/a", and the last line, where the cut may have
            // left a part of one ("GET", "GET ", "GET /"), counts what that
            // part holds.
            std::map<std::string, std::int64_t> expected;
            for (std::int64_t i = 2; i < log.LogLines.Count(); ++i) {
                const std::string_view line = log.LogLines[i];
                const std::size_t space = line.find(' ');
                if (space != std::string_view::npos && line.substr(0, space) == "GET") {
                    const std::string_view rest = line.substr(space + 1);
                    ++expected[std::string(rest.substr(0, rest.find(' ')))];
                }
            }
            // The cutter may go on after the count: lines read here from a
            // part cut away since are not what was counted, and the list
            // says so.
            log.LogLines.ThrowIfDamaged();
            std::map<std::string, std::int64_t> counted;
            for (std::int64_t i = 0; i < log.URLList.GetCount(); ++i) {
                counted[std::string(log.URLList.URLAt(i))] += log.URLList.CountAt(i);
            }
            EXPECT_EQ(counted, expected);
            ASSERT_LE(expected.size(), 2u);
        } catch (const EFOpenError&) {
            ++failures;
        } catch (const varnoki::EStringListError&) {
            ++failures; // cut down to nothing or to the header before the load
        }
        cutter.join();
    }
    varnoki::parallel::PinWorkers(0);
    // Each round cuts the file to nothing, mostly while it is read.
    EXPECT_GT(failures, 0);
}

// A log that grows while it is read is read as it was when it was opened, or
// fails as changed; it is never read beyond its size at the open.
TEST(Loader, GrowingLogIsReadAsItWasAtOpen) {
    TempDir dir;
    const std::string line = "GET /grown-while-reading\n";
    const std::string name = dir.Write("growing.log", kHead + Repeat(line, 2000000));
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        const int fd = ::open(name.c_str(), O_WRONLY | O_APPEND);
        const std::string block = Repeat(line, 40000);
        for (int i = 0; i < 400 && !stop.load(); ++i) {
            (void)!::write(fd, block.data(), block.size());
        }
        ::close(fd);
    });
    struct stat before {};
    ASSERT_EQ(::stat(name.c_str(), &before), 0);
    TStringList list;
    try {
        list.LoadFromFile(name);
    } catch (const EFOpenError& e) {
        // The writer was caught holding it, or came in after the open: the
        // bytes read may then not be those of the open, so the load fails.
        EXPECT_TRUE(e.Cause() == OpenFailure::HeldForWriting || e.Cause() == OpenFailure::Changed)
            << e.Reason();
    }
    stop = true;
    writer.join();
    // The size at the open is at most what was there just before, plus what
    // the writer managed in the moment between: far less than a block.
    const auto loaded = static_cast<std::size_t>(list.Count()) * line.size();
    EXPECT_LE(loaded, static_cast<std::size_t>(before.st_size) + 40000 * line.size());
}

// Loading stops at the line that ends the wanted part.
TEST(Loader, HeadOnlyLoadEndsAtTheWantedLine) {
    TempDir dir;
    const std::string name =
        dir.Write("head.log", "#Software: x\r\n#Fields: cs-method cs-uri-stem\r\n" +
                                  Repeat("GET /a\r\n", 1000));
    TStringList head;
    head.LoadFromFile(name, [](std::string_view l) { return l.rfind("#Fields:", 0) == 0; });
    ASSERT_EQ(head.Count(), 2);
    EXPECT_EQ(head[1], "#Fields: cs-method cs-uri-stem");
    EXPECT_EQ(varnoki::FieldNamesOfFile(name),
              (std::vector<std::string>{"cs-method", "cs-uri-stem"}));
    // Without a directive the whole file is read.
    const std::string none = dir.Write("none.log", "a\nb\nc");
    TStringList all;
    all.LoadFromFile(none, [](std::string_view) { return false; });
    EXPECT_EQ(all.Count(), 3);
    EXPECT_TRUE(varnoki::FieldNamesOfFile(none).empty());
}

// A pipe is read to its end however much it holds; growing the buffer keeps
// every byte read so far.
TEST(Loader, PipeIsReadWhole) {
    const std::string bytes = kHead + DistinctLog(300000); // several MiB
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    std::thread writer([&] {
        std::size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n = ::write(fds[1], bytes.data() + done,
                                      std::min<std::size_t>(65536, bytes.size() - done));
            if (n <= 0) {
                break;
            }
            done += static_cast<std::size_t>(n);
        }
        ::close(fds[1]);
    });
    TStringList piped;
    piped.LoadFromDescriptor(fds[0], "-");
    writer.join();
    ::close(fds[0]);
    TStringList direct;
    direct.SetText(bytes);
    ASSERT_EQ(piped.Count(), direct.Count());
    TStringList::Cursor a = piped.LinesFrom(0);
    TStringList::Cursor b = direct.LinesFrom(0);
    std::string_view la;
    std::string_view lb;
    while (a.Next(la)) {
        ASSERT_TRUE(b.Next(lb));
        ASSERT_EQ(la, lb);
    }
}

// Logs whose index or tally would not fit fail like exhausted memory, in
// one pass and in pieces, and a smaller log still counts afterwards.
struct BudgetCase {
    std::string name;
    std::string log;
    std::size_t ceiling; // bytes the analysis may draw
    unsigned pieces;
};

class Budget : public ::testing::TestWithParam<BudgetCase> {};

TEST_P(Budget, TooLargeFailsCleanly) {
    BudgetGuard guard;
    TempDir dir;
    const std::string name = dir.Write("big.log", GetParam().log);
    varnoki::parallel::PinWorkers(GetParam().pieces);
    varnoki::memory::SetCeiling(varnoki::memory::Drawn() + GetParam().ceiling);
    bool failed = false;
    try {
        TLogAnalysis log;
        log.LogLines.LoadFromFile(name);
        log.ReadFieldNames();
        log.FieldName = "cs-uri-stem";
        log.CountRequests();
    } catch (const std::bad_alloc&) {
        failed = true;
    }
    EXPECT_TRUE(failed);
    varnoki::memory::SetCeiling(0);
    TLogAnalysis small;
    small.LogLines.SetText(kHead + "GET /a\nGET /a\n");
    small.ReadFieldNames();
    small.FieldName = "cs-uri-stem";
    small.CountRequests();
    EXPECT_EQ(small.URLList.Total, 2);
}

INSTANTIATE_TEST_SUITE_P(
    Logs, Budget,
    ::testing::Values(
        // 8 MiB of empty lines: the index alone outgrows 32 KiB.
        BudgetCase{"OnlyLineBreaks", kHead + std::string(8 << 20, '\n'), 32 << 10, 1},
        BudgetCase{"OnlyLineBreaksInPieces", kHead + std::string(8 << 20, '\n'), 32 << 10, 4},
        // Short lines, a few bytes each.
        BudgetCase{"ShortLines", kHead + Repeat("x\n", 3 << 20), 32 << 10, 1},
        // 200,000 distinct values: the tally outgrows 4 MiB.
        BudgetCase{"ManyDistinctValues", DistinctLog(200000), 4 << 20, 1},
        BudgetCase{"ManyDistinctValuesInPieces", DistinctLog(200000), 4 << 20, 4}),
    [](const auto& info) { return info.param.name; });

// What is drawn is given back: a load and a count leave the budget as they
// found it once the list and the tally are gone.
TEST(Budget, EverythingDrawnIsGivenBack) {
    BudgetGuard guard;
    const std::size_t before = varnoki::memory::Drawn();
    for (unsigned pieces : {1u, 4u}) {
        varnoki::parallel::PinWorkers(pieces);
        TempDir dir;
        TLogAnalysis log;
        log.LogLines.LoadFromFile(dir.Write("a.log", DistinctLog(50000)));
        log.ReadFieldNames();
        log.FieldName = "cs-uri-stem";
        log.CountRequests();
        EXPECT_GT(varnoki::memory::Drawn(), before);
    }
    EXPECT_EQ(varnoki::memory::Drawn(), before);
}

} // namespace

namespace {

// What counting a log gives: the sorted records, or the failure's index.
// What the analysis of a loaded log gives, as text; with a stream, counted
// through it.
std::string Outcome(TLogAnalysis& log, varnoki::TLogStream* stream = nullptr) {
    std::string out;
    try {
        log.ReadFieldNames();
    } catch (const varnoki::EStringListError& e) {
        if (stream != nullptr) {
            stream->ThrowIfUnreadable();
        }
        return "names failed at " + std::to_string(e.Index());
    }
    for (std::int64_t i = 0; i < log.FieldNames.Count(); ++i) {
        out += std::string(log.FieldNames[i]) + ",";
    }
    log.FieldName = "cs-uri-stem";
    try {
        if (stream != nullptr) {
            stream->CountRequests();
        } else {
            log.CountRequests();
        }
    } catch (const varnoki::EStringListError& e) {
        return out + " count failed at " + std::to_string(e.Index());
    }
    log.URLList.Sort();
    out += " total " + std::to_string(log.URLList.Total) + ":";
    for (std::int64_t i = 0; i < log.URLList.GetCount(); ++i) {
        out +=
            " " + std::string(log.URLList.URLAt(i)) + "=" + std::to_string(log.URLList.CountAt(i));
    }
    return out;
}

// A log loaded only as far as its directive counts exactly as one loaded
// whole: header lines after the directive, a NUL past it, a log of header
// lines only, a second directive, no directive at all.
const std::string kNames = "#Fields: cs-method cs-uri-stem\r\n";
const std::string kBody = Repeat("GET /a\nGET /b\r\nPOST /a\nGET /c\r", 3000);

// Logs whose head, header block and text end in every way the count cares
// for.
std::vector<std::pair<std::string, std::string>> HeadCases() {
    const std::string& names = kNames;
    const std::string& body = kBody;
    return {
        {"Plain", "#Version: 1.0\n" + names + body},
        {"HeadersAfterTheDirective", names + "#Date: x\n#Remark: y\n" + body},
        {"HeaderLinesOnly", "#Version: 1.0\n" + names + "#Date: x\r\n"},
        {"HeaderLinesOnlyNoBreak", names + "#Date: x"},
        {"DirectiveLast", "#Version: 1.0\n" + names},
        {"NulInTheBody", names + body + std::string(1, '\0') + body},
        {"NulRightAfterTheDirective", names + std::string(1, '\0') + body},
        {"NulInAHeaderLine", names + "#Da" + std::string(1, '\0') + "te\n" + body},
        {"EmptyLineEndsTheHeaders", names + "\n#Date: x\nGET /h\n" + body},
        {"SecondDirective", names + body + "#Fields: cs-uri-stem cs-method\n" + body},
        {"NoDirective", body},
        {"Empty", ""},
        {"DirectiveCutByCrLf", "#Fields: cs-method cs-uri-stem\r"},
    };
}

TEST(Loader, LoadingTheHeadOnlyCountsAsTheWholeLog) {
    TempDir dir;
    for (const auto& [name, bytes] : HeadCases()) {
        const std::string file = dir.Write(name + ".log", bytes);
        for (unsigned pieces : {1u, 3u, 8u}) {
            varnoki::parallel::PinWorkers(pieces);
            TLogAnalysis whole;
            whole.LogLines.LoadFromFile(file);
            TLogAnalysis head;
            head.LoadLog(file);
            EXPECT_EQ(Outcome(head), Outcome(whole)) << name << " in " << pieces << " pieces";
        }
    }
    varnoki::parallel::PinWorkers(0);
}

} // namespace

namespace {

// Low bytes other than CR, LF and NUL are part of their field, wherever a
// 64-byte block boundary falls.
TEST(Loader, ControlBytesBelongToTheirField) {
    for (std::size_t pad = 0; pad < 70; ++pad) {
        TLogAnalysis log;
        const std::string value = "/a\tb\x01"
                                  "c\x0b"
                                  "d\x0c" +
                                  std::string(pad, 'x');
        log.LogLines.SetText(kHead + "GET " + value + "\nGET " + value + " tail\r\nGET \t\r\n");
        log.ReadFieldNames();
        log.FieldName = "cs-uri-stem";
        log.CountRequests();
        ASSERT_EQ(log.URLList.GetCount(), 2) << pad;
        EXPECT_EQ(log.URLList.URLAt(0), value);
        EXPECT_EQ(log.URLList.CountAt(0), 2);
        EXPECT_EQ(log.URLList.URLAt(1), "\t");
    }
}

} // namespace

namespace {

// The last line of a text may end in an empty field and lack a break.
TEST(Loader, LastLineEndingInAnEmptyFieldCounts) {
    for (const std::string& tail : {std::string("GET "), std::string("GET \0x", 6)}) {
        TLogAnalysis log;
        log.LogLines.SetText(kHead + "GET /a\n" + tail);
        log.ReadFieldNames();
        log.FieldName = "cs-uri-stem";
        log.CountRequests();
        log.URLList.Sort();
        ASSERT_EQ(log.URLList.Total, 2);
        EXPECT_EQ(log.URLList.URLAt(0), "");
    }
}

} // namespace

namespace {

// Runs a shell command; false when it fails.
bool Shell(const std::string& command) {
    return std::system(command.c_str()) == 0;
}

// A compressed log reads as the plain one, through the whole analysis, in
// one piece and in several; a stream that does not decode fails the load.
TEST(Loader, CompressedLogsCountAsThePlainLog) {
    TempDir dir;
    const std::string plain =
        dir.Write("plain.log", kHead + DistinctLog(3000) + Repeat("GET /a\r\nPOST /a\n", 5000));
    const std::string p = plain;
    const std::vector<std::pair<std::string, std::string>> made = {
        {"gz", "gzip -c " + p + " > " + p + ".gz"},
        {"2gz", "head -c 70000 " + p + " | gzip -c > " + p + ".2gz; tail -c +70001 " + p +
                    " | gzip -c >> " + p + ".2gz"},
        {"bz2", "bzip2 -c " + p + " > " + p + ".bz2"},
        {"xz", "xz -c " + p + " > " + p + ".xz"},
        {"zst", "zstd -q -c " + p + " > " + p + ".zst"},
    };
    for (const auto& [suffix, command] : made) {
        if (!Shell(command)) {
            ADD_FAILURE() << "cannot make the ." << suffix << " fixture";
            continue;
        }
        for (unsigned pieces : {1u, 4u}) {
            varnoki::parallel::PinWorkers(pieces);
            TLogAnalysis a;
            a.LoadLog(plain);
            TLogAnalysis b;
            b.LoadLog(plain + "." + suffix);
            EXPECT_EQ(Outcome(b), Outcome(a)) << suffix << " in " << pieces << " pieces";
        }
        // Cut short: a read failure that says why.
        const std::string cut = plain + ".cut." + suffix;
        const std::string whole = plain + "." + suffix;
        ASSERT_TRUE(Shell("head -c $(( $(stat -c %s " + whole + ") / 2 )) " + whole + " > " + cut));
        TLogAnalysis c;
        try {
            c.LoadLog(cut);
            ADD_FAILURE() << "a truncated ." << suffix << " loaded";
        } catch (const EFOpenError& e) {
            EXPECT_EQ(e.Cause(), OpenFailure::Corrupt) << suffix;
            EXPECT_NE(e.Reason().find("compressed"), std::string::npos) << e.Reason();
        }
    }
    varnoki::parallel::PinWorkers(0);
    // A plain log that happens to start with a magic byte is read as it is.
    const std::string odd = dir.Write("odd.log", "\x1f" + kHead + "GET /a\n");
    TLogAnalysis o;
    o.LoadLog(odd);
    EXPECT_EQ(o.LogLines[0], "\x1f#Version: 1.0");
}

// A compressed log counted while it is decoded counts exactly as the plain
// log loaded, however the decoded bytes fall into chunks: every line cut at
// every place, a CR LF split between chunks, heads longer than a chunk.
TEST(Loader, LogCountedWhileDecodedCountsAsTheLoadedLog) {
    std::vector<std::pair<std::string, std::string>> logs = HeadCases();
    logs.insert(
        logs.end(),
        {
            {"ValueBeforeMethod",
             "#Fields: cs-uri-stem cs-method\n" + Repeat("/a GET\r\n/b POST\n", 300)},
            {"DataBeforeTheDirective", "GET /x\n" + kNames + kBody},
            {"LastLineEndsInCr", kNames + kBody + "GET /last\r"},
            {"LastLineWithoutBreak", kNames + kBody + "GET /last"},
            {"LongLines", kNames + Repeat("GET /" + std::string(5000, 'v') + "\r\nGET /w\n", 20)},
            {"LongHeaderBlock", kNames + Repeat("#Remark: x\r\n", 3000) + kBody},
            {"NulInALongLine", kNames + "GET /a\nGET /" + std::string(3000, 'v') + '\0' + kBody},
        });
    TempDir dir;
    for (const auto& [name, bytes] : logs) {
        const std::string plain = dir.Write(name + ".log", bytes);
        ASSERT_TRUE(Shell("gzip -c " + plain + " > " + plain + ".gz"));
        ASSERT_TRUE(Shell("zstd -q -c " + plain + " > " + plain + ".zst"));
        TLogAnalysis loaded;
        loaded.LoadLog(plain);
        const std::string want = Outcome(loaded);
        for (const char* suffix : {".gz", ".zst"}) {
            for (std::size_t split : {0, 1, 2, 3, 64, 1000}) {
                varnoki::TDecodeStream::SplitChunks(split);
                TLogAnalysis log;
                varnoki::TLogStream stream(log, plain + suffix);
                EXPECT_EQ(Outcome(log, &stream), want)
                    << name << suffix << " in pieces of " << split;
            }
        }
    }
    varnoki::TDecodeStream::SplitChunks(0);
}

// A log read from a pipe while it is counted, plain or compressed, counts as
// the file; a stream whose pipe stays silent still stops when dropped.
TEST(Loader, LogReadFromAPipeCountsAsTheLoadedLog) {
    TempDir dir;
    const auto read = [](const std::string& bytes) {
        int fds[2];
        EXPECT_EQ(::pipe(fds), 0);
        std::thread writer([fd = fds[1], &bytes] {
            for (std::size_t at = 0; at < bytes.size();) {
                const ssize_t n =
                    ::write(fd, bytes.data() + at, std::min<std::size_t>(bytes.size() - at, 4096));
                if (n <= 0) {
                    break;
                }
                at += static_cast<std::size_t>(n);
            }
            ::close(fd);
        });
        TLogAnalysis log;
        std::string outcome;
        {
            varnoki::TLogStream stream(log, varnoki::TDecodeStream::Read(fds[0], "pipe"), "pipe");
            outcome = Outcome(log, &stream);
        }
        writer.join();
        ::close(fds[0]);
        return outcome;
    };
    for (const auto& [name, bytes] : HeadCases()) {
        const std::string plain = dir.Write(name + ".log", bytes);
        ASSERT_TRUE(Shell("gzip -c " + plain + " > " + plain + ".gz"));
        std::ifstream in(plain + ".gz", std::ios::binary);
        const std::string gz((std::istreambuf_iterator<char>(in)),
                             std::istreambuf_iterator<char>());
        TLogAnalysis loaded;
        loaded.LoadLog(plain);
        const std::string want = Outcome(loaded);
        for (std::size_t split : {0, 3}) {
            varnoki::TDecodeStream::SplitChunks(split);
            EXPECT_EQ(read(bytes), want) << name << " in pieces of " << split;
            EXPECT_EQ(read(gz), want) << name << ".gz in pieces of " << split;
        }
    }
    varnoki::TDecodeStream::SplitChunks(0);

    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    ASSERT_EQ(::write(fds[1], "#Fields: a\n", 11), 11);
    varnoki::TDecodeStream::Read(fds[0], "pipe").reset();
    ::close(fds[0]);
    ::close(fds[1]);
}

// A stream that does not decode fails as it does when the log is decoded
// whole first, before any other failure of the log shows: before "header
// lines only", before a missing field, in the middle of the count.
TEST(Loader, StreamThatDoesNotDecodeFailsFirst) {
    TempDir dir;
    const std::string headerOnly = dir.Write("header.log", kNames + "#Date: x\n");
    const std::string body = dir.Write("body.log", kNames + Repeat("GET /a\nGET /b\r\n", 200000));
    ASSERT_TRUE(Shell("zstd -q -c " + headerOnly + " > " + headerOnly + ".zst; printf junk >> " +
                      headerOnly + ".zst"));
    ASSERT_TRUE(Shell("gzip -c " + body + " > " + body + ".gz; head -c $(( $(stat -c %s " + body +
                      ".gz) / 2 )) " + body + ".gz > " + body + ".cut.gz"));
    for (const std::string& file : {headerOnly + ".zst", body + ".cut.gz"}) {
        for (std::size_t split : {0, 7}) {
            varnoki::TDecodeStream::SplitChunks(split);
            TLogAnalysis log;
            try {
                varnoki::TLogStream stream(log, file);
                const std::string outcome = Outcome(log, &stream);
                ADD_FAILURE() << file << " gave " << outcome.substr(0, 200);
            } catch (const EFOpenError& e) {
                EXPECT_EQ(e.Cause(), OpenFailure::Corrupt) << file << " in pieces of " << split;
            }
        }
    }
    varnoki::TDecodeStream::SplitChunks(0);
    // A stream dropped before its end stops its decoder, which waits for
    // room when the reader is behind.
    const std::string big = dir.Write("big.log", kNames + Repeat("GET /abcdefgh\n", 4000000));
    ASSERT_TRUE(Shell("gzip -1 -c " + big + " > " + big + ".gz"));
    for (int round = 0; round < 3; ++round) {
        TLogAnalysis log;
        varnoki::TLogStream stream(log, big + ".gz");
        log.ReadFieldNames();
        EXPECT_EQ(log.FieldNames.Count(), 2);
    }
}

} // namespace

namespace {

// A file whose size says nothing (those of /proc say 0) is read to its end.
TEST(Loader, FileOfNoStatedSizeIsReadToItsEnd) {
    std::ifstream in("/proc/version");
    std::string expected;
    std::getline(in, expected);
    ASSERT_FALSE(expected.empty());
    TStringList list;
    list.LoadFromFile("/proc/version");
    ASSERT_GE(list.Count(), 1);
    EXPECT_EQ(list[0], expected);
}

} // namespace
