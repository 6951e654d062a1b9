// SPDX-License-Identifier: MIT
// Whatever a user finds on disk: each input ends the way the report window
// would end — rows shown, the window closed (a load, name or count failure),
// or an empty window left for a name that is not a regular file.
#include "LogAnalysis.h"

#include "fixture.h"

#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using varnoki::TLogAnalysis;

namespace {

// Runs odd files, devices and paths through the analysis and checks at which stage each one ends
// and, where a tally comes out, its rows and total. Analyse takes the stages in order (file test,
// load, field names, count, sort), and the first to fail decides the Outcome. The table of cases
// goes through one parameterised test, each case making its input in a fresh TempDir. Separate
// tests cover a file deleted or cut short around the load, and a line of 1 GiB.
enum class Outcome { NotAFile, LoadFails, NamesFail, CountFails, Rows };

// Rows and total stay 0 unless the outcome is Rows.
struct Result {
    Outcome outcome;
    std::int64_t rows = 0;
    std::int64_t total = 0;
};

// The analysis as the open flow runs it, with `field` chosen.
Result Analyse(const std::string& name, const std::string& field) {
    // Tested before the load, so that a name refused here, like the FIFO and the devices below,
    // never reaches LoadFromFile.
    if (!varnoki::FileExists(name)) {
        return {Outcome::NotAFile};
    }
    TLogAnalysis log;
    try {
        log.LogLines.LoadFromFile(name);
    } catch (const varnoki::EFOpenError&) {
        return {Outcome::LoadFails};
    }
    // Reading the names and counting throw the same exception type, so each needs its own try
    // block to tell NamesFail from CountFails. An EFOpenError from either is not caught here and
    // fails the test.
    try {
        log.ReadFieldNames();
    } catch (const varnoki::EStringListError&) {
        return {Outcome::NamesFail};
    }
    log.FieldName = field;
    try {
        log.CountRequests();
    } catch (const varnoki::EStringListError&) {
        return {Outcome::CountFails};
    }
    log.URLList.Sort();
    std::int64_t sum = 0;
    // Checks that hold for every log that gets this far, even where a case cannot state its rows:
    // counts ascend after the sort, and they add up to Total.
    for (std::int64_t i = 0; i < log.URLList.GetCount(); ++i) {
        sum += log.URLList.CountAt(i);
        if (i > 0) {
            EXPECT_LE(log.URLList.CountAt(i - 1), log.URLList.CountAt(i));
        }
    }
    EXPECT_EQ(sum, log.URLList.Total);
    return {Outcome::Rows, log.URLList.GetCount(), log.URLList.Total};
}

// One input and its expected end; rows and total are compared only when the outcome is Rows.
struct HostileCase {
    std::string name;
    // Makes the input inside `dir` and returns the name to open.
    std::function<std::string(const TempDir& dir)> make;
    std::string field;
    Outcome outcome;
    std::int64_t rows;
    std::int64_t total;
};

// n must not be negative: the cast to size_t would turn it into a huge reservation.
std::string Repeat(const std::string& s, int n) {
    std::string out;
    out.reserve(s.size() * static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i)
        out += s;
    return out;
}

// The same seed gives the same bytes on every run, so a failing case can be repeated. Each byte is
// the low eight bits of one draw.
std::string Random(std::size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::string s(n, '\0');
    for (char& c : s)
        c = static_cast<char>(rng());
    return s;
}

class HostileInput : public ::testing::TestWithParam<HostileCase> {};

TEST_P(HostileInput, EndsAsTheReportWould) {
    TempDir dir;
    const HostileCase& c = GetParam();
    // The input lives in dir, which therefore has to outlast the analysis.
    const Result r = Analyse(c.make(dir), c.field);
    // Compared as integers, so that a mismatch prints as a number, from 0 for NotAFile to 4 for
    // Rows.
    EXPECT_EQ(static_cast<int>(r.outcome), static_cast<int>(c.outcome));
    if (c.outcome == Outcome::Rows && c.rows >= 0) { // -1: any number of rows
        EXPECT_EQ(r.rows, c.rows);
        EXPECT_EQ(r.total, c.total);
    }
}

// Names two fields, so in the line "GET /a" the value of cs-uri-stem is "/a".
const std::string kHead = "#Fields: cs-method cs-uri-stem\n";

INSTANTIATE_TEST_SUITE_P(
    Files, HostileInput,
    ::testing::Values(
        HostileCase{"Empty", [](const TempDir& d) { return d.Write("f", ""); }, "x",
                    Outcome::NamesFail, 0, 0},
        HostileCase{"HeaderLinesOnly",
                    [](const TempDir& d) { return d.Write("f", "#Version: 1.0\n" + kHead); },
                    "cs-uri-stem", Outcome::CountFails, 0, 0},
        HostileCase{"NulFirst",
                    [](const TempDir& d) { return d.Write("f", std::string("\0", 1) + kHead); },
                    "cs-uri-stem", Outcome::NamesFail, 0, 0},
        HostileCase{"LineOf100000Fields",
                    [](const TempDir& d) {
                        // GET, /a and 100000 more fields make 100002 on a line whose directive
                        // names two; it still counts once.
                        return d.Write("f", kHead + "GET /a" + Repeat(" x", 100000) + "\n");
                    },
                    "cs-uri-stem", Outcome::Rows, 1, 1},
        HostileCase{"DirectiveOf1000Names",
                    [](const TempDir& d) {
                        // The reverse of the case above: 1002 names, but a data line with only the
                        // first two fields.
                        std::string names = "#Fields: cs-method cs-uri-stem";
                        for (int i = 0; i < 1000; ++i)
                            names += " n" + std::to_string(i);
                        return d.Write("f", names + "\nGET /a\n");
                    },
                    "cs-uri-stem", Outcome::Rows, 1, 1},
        HostileCase{"MillionDistinctValues",
                    [](const TempDir& d) {
                        // No value repeats, so each row has a count of 1 and rows equal the total.
                        std::string text = kHead;
                        for (int i = 0; i < 1000000; ++i)
                            text += "GET /" + std::to_string(i) + "\n";
                        return d.Write("f", text);
                    },
                    "cs-uri-stem", Outcome::Rows, 1000000, 1000000},
        // No directive, so no names: nothing is counted, and the report is
        // an empty one.
        HostileCase{"RandomBinary",
                    [](const TempDir& d) { return d.Write("f", Random(1 << 16, 9)); }, "x",
                    Outcome::Rows, 0, 0},
        HostileCase{"RandomBinaryAfterDirective",
                    [](const TempDir& d) {
                        // A NUL would end the text early, so each one becomes a G and all 65536
                        // bytes stay in play. The rows depend on which breaks and spaces the
                        // random bytes hold, hence the -1.
                        std::string bytes = Random(1 << 16, 11);
                        for (char& ch : bytes)
                            ch = ch == '\0' ? 'G' : ch;
                        return d.Write("f", kHead + "GET a\n" + bytes);
                    },
                    "cs-uri-stem", Outcome::Rows, -1, -1},
        HostileCase{"InvalidUtf8AndShiftJisValues",
                    [](const TempDir& d) {
                        // The value ff fe comes twice and the other once, giving two rows and a
                        // total of 3; neither is valid UTF-8, and both must stay distinct.
                        return d.Write(
                            "f", kHead + "GET /\xff\xfe\nGET /\x82\xa0\x82\xa2\nGET /\xff\xfe\n");
                    },
                    "cs-uri-stem", Outcome::Rows, 2, 3},
        HostileCase{
            "CrOnlyBreaks",
            [](const TempDir& d) { return d.Write("f", "#Fields: cs-method u\rGET a\rGET b\r"); },
            "u", Outcome::Rows, 2, 2},
        HostileCase{"Fifo",
                    [](const TempDir& d) {
                        // Nothing ever writes to this FIFO, so a plain open for reading would
                        // block; the file test has to turn it away first.
                        const std::string n = (d.Path() / "fifo").string();
                        ::mkfifo(n.c_str(), 0600);
                        return n;
                    },
                    "x", Outcome::NotAFile, 0, 0},
        HostileCase{"DevZero", [](const TempDir&) { return std::string("/dev/zero"); }, "x",
                    Outcome::NotAFile, 0, 0},
        HostileCase{"DevUrandom", [](const TempDir&) { return std::string("/dev/urandom"); }, "x",
                    Outcome::NotAFile, 0, 0},
        HostileCase{"Directory", [](const TempDir& d) { return d.Path().string(); }, "x",
                    Outcome::NotAFile, 0, 0},
        HostileCase{"SymlinkLoop",
                    [](const TempDir& d) {
                        // Each link points to the other, so following either never reaches a file.
                        // The first can be made while its target does not exist yet.
                        const std::string a = (d.Path() / "a").string();
                        const std::string b = (d.Path() / "b").string();
                        (void)!::symlink(a.c_str(), b.c_str());
                        (void)!::symlink(b.c_str(), a.c_str());
                        return a;
                    },
                    "x", Outcome::NotAFile, 0, 0},
        HostileCase{"NameOf4000Bytes",
                    [](const TempDir& d) { return (d.Path() / std::string(4000, 'n')).string(); },
                    "x", Outcome::NotAFile, 0, 0},
        HostileCase{"SymlinkToLog",
                    [](const TempDir& d) {
                        // A link to a regular file is followed and counts as the file itself.
                        const std::string target = d.Write("real", kHead + "GET /a\n");
                        const std::string link = (d.Path() / "link").string();
                        (void)!::symlink(target.c_str(), link.c_str());
                        return link;
                    },
                    "cs-uri-stem", Outcome::Rows, 1, 1}),
    [](const auto& info) { return info.param.name; });

TEST(HostileInput, FileDeletedBetweenTheTestAndTheLoad) {
    TempDir dir;
    const std::string name = dir.Write("gone.log", kHead + "GET /a\n");
    // The name passes the file test and is then removed, so the load has to report the loss by
    // itself.
    ASSERT_TRUE(varnoki::FileExists(name));
    ::unlink(name.c_str());
    TLogAnalysis log;
    EXPECT_THROW(log.LogLines.LoadFromFile(name), varnoki::EFOpenError);
}

TEST(HostileInput, FileTruncatedWhileReadIsReadAsFarAsItGoes) {
    TempDir dir;
    const std::string name = dir.Write("shrinking.log", kHead + Repeat("GET /a\n", 2000000));
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child leaves through _exit instead of returning, so it never runs the TempDir
    // destructor, which would delete the file under the parent.
    if (child == 0) {
        // Twenty cuts of 700000 bytes each, the last one leaving 700000 bytes, with short pauses
        // to spread them over the parent's load.
        for (off_t size = 14000000; size > 0; size -= 700000) {
            (void)!::truncate(name.c_str(), size);
            ::usleep(200);
        }
        ::_exit(0);
    }
    TLogAnalysis log;
    try {
        log.LogLines.LoadFromFile(name);
    } catch (const varnoki::EFOpenError&) {
        // Cut short while it was read, or the writer held the file just as
        // the load looked: both are fine.
    }
    ::waitpid(child, nullptr, 0);
    // The lines are views of the file as it was: whatever was read of them is
    // a consistent set of lines, unless the list says the file vanished
    // under it.
    std::int64_t bad = -1;
    for (std::int64_t i = 1; i < log.LogLines.Count() - 1 && bad < 0; ++i) {
        if (log.LogLines[i] != "GET /a") {
            bad = i;
        }
    }
    if (bad >= 0) {
        EXPECT_THROW(log.LogLines.ThrowIfDamaged(), varnoki::EFOpenError) << "line " << bad;
    }
}

// A single line of 1 GiB: read whole, split, counted once.
TEST(HostileInput, SingleLineOfOneGibibyte) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "takes minutes under the address sanitizer";
#endif
    TempDir dir;
    const std::string name = (dir.Path() / "one-line.log").string();
    {
        // Written straight to disk in blocks of 1 MiB, so the test itself never holds the whole
        // line in memory.
        const int fd = ::open(name.c_str(), O_CREAT | O_WRONLY, 0600);
        ASSERT_GE(fd, 0);
        const std::string head = kHead + "GET /";
        ASSERT_EQ(::write(fd, head.data(), head.size()), static_cast<ssize_t>(head.size()));
        const std::string block(1 << 20, 'x');
        // 1024 blocks of 1 MiB make the 1 GiB, and no line break follows, so the line must also
        // count without one.
        for (int i = 0; i < 1024; ++i) {
            ASSERT_EQ(::write(fd, block.data(), block.size()), static_cast<ssize_t>(block.size()));
        }
        ::close(fd);
    }
    // The single value is the slash and 1073741824 x's, so one row with a count of 1 is expected.
    const Result r = Analyse(name, "cs-uri-stem");
    EXPECT_EQ(static_cast<int>(r.outcome), static_cast<int>(Outcome::Rows));
    EXPECT_EQ(r.rows, 1);
    EXPECT_EQ(r.total, 1);
}

} // namespace
