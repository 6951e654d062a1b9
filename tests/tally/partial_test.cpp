// SPDX-License-Identifier: MIT
// The partial tally: its TEXT has exactly one form for every byte string, a
// partial reads back to what was written, anything else (a damaged or cut
// file, a wrong sum, a value twice, counts past 2^53) fails cleanly, and the
// join of partials gives what a slow reference join of their records gives.
#include "Merge.h"
#include "Parallel.h"
#include "Partial.h"

#include "../analysis/fixture.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <vector>

namespace {

using namespace varnoki::tally;

using Records = std::vector<std::pair<std::string, std::int64_t>>;

std::string Text(std::string_view bytes) {
    std::string out;
    AppendPartialText(out, bytes);
    return out;
}

TEST(PartialText, EveryByteHasOneFormAndReadsBack) {
    // Holds every byte value once in ascending order, NUL included, so the checks below depend on
    // the string's length and not on a terminator.
    std::string all;
    for (int c = 0; c < 256; ++c) {
        all.push_back(static_cast<char>(c));
    }
    const std::string text = Text(all);
    // Only the printable ASCII bytes, no space: one token on a line.
    for (const char c : text) {
        // Where char is signed, bytes from 0x80 up are negative and fail the first half; where it
        // is unsigned, they fail the second. The cast to int makes a failure print the byte's
        // number instead of a raw character.
        EXPECT_TRUE(c > ' ' && c < 0x7f) << int(c);
    }
    std::string back;
    ASSERT_TRUE(DecodePartialText(text, back));
    EXPECT_EQ(back, all);
    // An escape takes exactly two hex digits: the tab becomes \x09, and the c after it is a plain
    // letter although it is a hex digit too. The backslash is doubled instead of written in hex.
    EXPECT_EQ(Text("/a b\tc\\d\xff"), "/a\\x20b\\x09c\\\\d\\xff");
    EXPECT_EQ(Text(""), "");

    const char* notText[] = {
        "\\x41",   // a byte written as it is has no \x form
        "\\x5c",   // nor has the backslash
        "\\xFF",   // uppercase hex
        "\\x0",    // cut short
        "\\x",     "\\",     "a\\", "\\n", "\\t", "\\u0041",
        "a b",     // raw bytes that must be escaped
        "a\tb",    "\x7f",   "\xc3\xa9", "\r",
    };
    for (const char* bad : notText) {
        // A sentinel rather than an empty string, so that a decoder which writes part of its
        // result before it refuses the text is caught.
        std::string out = "keep";
        EXPECT_FALSE(DecodePartialText(bad, out)) << bad;
        EXPECT_EQ(out, "keep");
    }
}

// Writes header, records and end line in the order given and checks nothing itself: the end line
// is summed from the records, so it always agrees with them. Repeated values pass through, so a
// caller who wants a valid partial must give distinct ones.
std::string Partial(const PartialHeader& header, const Records& records) {
    std::string text = PartialHeaderLine(header);
    std::int64_t total = 0;
    for (const auto& [value, count] : records) {
        AppendPartialRecord(text, value, count);
        total += count;
    }
    return text + PartialEndLine(total, static_cast<std::int64_t>(records.size()));
}

struct Read {
    PartialHeader header;
    Records records;
    std::int64_t total = 0;
};

// Drives the reader in its working order: header, then batches until Next returns 0, then the
// total. Faults surface as exceptions from whichever step meets them. The default batch is small,
// so that more than seven records take several calls.
Read ReadAll(std::string_view bytes, std::size_t batch = 7) {
    TPartialReader reader(bytes);
    Read read;
    read.header = reader.ReadHeader();
    // One pair of buffers serves all calls; only the first n entries belong to the current batch.
    std::vector<std::string_view> values(batch);
    std::vector<std::int64_t> counts(batch);
    for (std::size_t n; (n = reader.Next(values.data(), counts.data(), batch)) != 0;) {
        for (std::size_t k = 0; k < n; ++k) {
            // Copies the bytes, because a view owns nothing and its slot is overwritten by the
            // next batch.
            read.records.emplace_back(std::string(values[k]), counts[k]);
        }
    }
    read.total = reader.Total();
    return read;
}

// The rules stand in the order the format demands, methods sorted and since before until;
// reordering them would make the header unreadable. RefusesWhatDoesNotJoin also relies on
// allow-missing being last, as it drops the last rule.
const PartialHeader kHeader{"cs-uri-stem",
                            {{"method", "GET"},
                             {"method", "POST"},
                             {"where", "c-ip!=10.0.0.1"},
                             {"where", "cs(user-agent)!~(?i)bot"},
                             {"since", "2026-11-14T00:00:00"},
                             {"until", "2026-11-15T00:00:00"},
                             {"allow-missing", ""}}};

TEST(PartialFormat, WhatIsWrittenReadsBack) {
    // The empty value is a record like others: its line is the count and a space with nothing
    // after. The end line gives 2 + 1 = 3 as the total and 2 as the number of records.
    const std::string exact = Partial({"cs uri", {{"method", "*"}}}, {{"/a", 2}, {"", 1}});
    EXPECT_EQ(exact, "varnoki-tally partial 1 field=cs\\x20uri method=*\n"
                     "2 /a\n"
                     "1 \n"
                     "total 3 values 2\n");
    // The fixed seed gives the same sequence on every run, so a failing round can be repeated.
    std::mt19937 rng(3);
    for (int round = 0; round < 50; ++round) {
        Records records;
        std::map<std::string, bool> seen;
        // The draw may be 0, which yields a partial with only a header and an end line.
        for (int n = rng() % 300; n > 0; --n) {
            // Every fifth round draws lengths up to 4999 bytes, the others up to 19; length 0
            // occurs in both.
            std::string value(rng() % (round % 5 == 0 ? 5000 : 20), 'x');
            for (char& c : value) {
                // About a quarter of the bytes are arbitrary, most of which need escaping; the
                // rest are a, b or c, so short values often collide.
                c = static_cast<char>(rng() % 4 == 0 ? rng() % 256 : 'a' + rng() % 3);
            }
            // The map serves as a set: emplace reports true only for a value not yet seen, and
            // repeats are dropped.
            if (seen.emplace(value, true).second) {
                records.emplace_back(value, 1 + rng() % 1000);
            }
        }
        const std::string bytes = Partial(kHeader, records);
        // Up to 299 records are read one at a time, in uneven groups, and in batches large enough
        // to take most files whole; the result must not depend on the split.
        for (const std::size_t batch : {1, 7, 256}) {
            const Read read = ReadAll(bytes, batch);
            EXPECT_EQ(read.header, kHeader);
            EXPECT_EQ(read.records, records);
        }
    }
}

TEST(PartialFormat, AnythingElseFailsWithTheReason) {
    const std::string head = "varnoki-tally partial 1 field=f method=GET\n";
    // Each reason is a fragment of the expected message, not all of it. Body cases start from a
    // valid header, so the fault lies after it. The last case passes the length 7 explicitly,
    // since its text holds a NUL at which a plain literal would stop.
    const struct {
        std::string bytes;
        const char* reason;
    } cases[] = {
        {"", "the file is empty"},
        {"hello\n", "not a partial tally"},
        {"varnoki-tally partial 2 field=f method=GET\n", "another version"},
        {"varnoki-tally partial 1\n", "does not name the field"},
        {"varnoki-tally partial 1 method=GET field=f\n", "does not name the field first"},
        {"varnoki-tally partial 1 field=f\n", "names no method"},
        {"varnoki-tally partial 1 field=f  method=GET\n", "space-separated"},
        {"varnoki-tally partial 1 field=f method=GET \n", "space-separated"},
        {"varnoki-tally partial 1 field=f method=GET\r\n", "not well written"},
        {"varnoki-tally partial 1 field=f\\x41 method=GET\n", "not well written"},
        {"varnoki-tally partial 1 field=f method=POST method=GET\n", "order"},
        {"varnoki-tally partial 1 field=f method=GET method=GET\n", "order"},
        {"varnoki-tally partial 1 field=f method=* method=GET\n", "only method"},
        {"varnoki-tally partial 1 field=f method=GET method=*x\n", "order"},
        {"varnoki-tally partial 1 field=f method=\n", "method is empty"},
        {"varnoki-tally partial 1 field=f where=a=b\n", "no method"},
        {"varnoki-tally partial 1 field=f method=GET until=2026-11-14T00:00:00 "
         "since=2026-11-14T00:00:00\n",
         "order"},
        {"varnoki-tally partial 1 field=f method=GET since=2026-11-14\n", "YYYY-MM-DD"},
        {"varnoki-tally partial 1 field=f method=GET allow-missing=1\n", "takes no value"},
        {"varnoki-tally partial 1 field=f method=GET where\n", "has no value"},
        {"varnoki-tally partial 1 field=f method=GET colour=red\n", "unknown rule"},
        {"varnoki-tally partial 1 field=f method=GET", "no end"},
        {head, "ends early"},
        {head + "2 /a\n", "ends early"},
        {head + "2 /a\ntotal 2 values 1", "no end"},
        {head + "2 /a\ntotal 2 values", "no end"},
        {head + "2 /a\ntotal 3 values 1\n", "not the sum"},
        {head + "2 /a\ntotal 2 values 2\n", "values"},
        {head + "2 /a\ntotal 2 values 1\n\n", "follows the last line"},
        {head + "2 /a\ntotal 2 values 1\nx", "follows the last line"},
        {head + "2 /a\ntotal 02 values 1\n", "total TOTAL"},
        {head + "2 /a\ntotal 2  values 1\n", "total TOTAL"},
        {head + "0 /a\ntotal 0 values 1\n", "COUNT"},
        {head + "-1 /a\n", "COUNT"},
        {head + "+1 /a\n", "COUNT"},
        {head + "01 /a\n", "COUNT"},
        {head + "1/a\n", "COUNT"},
        {head + "/a 1\n", "COUNT"},
        {head + "9007199254740993 /a\n", "COUNT"}, // 2^53 + 1
        {head + "99999999999999999999 /a\n", "COUNT"},
        {head + "9007199254740992 /a\n1 /b\n", "more than 2^53"},
        {head + "1 /a b\n", "not well written"},
        {head + "1 /a\r\n", "not well written"},
        {head + "1 /\\x2f\n", "not well written"},
        {head + "1 /\xff\n", "not well written"},
        {head + std::string("1 /a\0b\n", 7), "not well written"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bytes);
        try {
            ReadAll(c.bytes);
            // Records a failure without leaving the loop, so the remaining cases still run.
            ADD_FAILURE() << "read without a failure";
        } catch (const EPartialError& e) {
            EXPECT_NE(std::string(e.what()).find(c.reason), std::string::npos) << e.what();
            // With start position 0, rfind can match only at the front, so this asks that the
            // message begin with "line ".
            EXPECT_EQ(std::string(e.what()).rfind("line ", 0), 0u) << e.what();
        }
    }
    // 2^53 itself is the most a partial may hold.
    const Read most = ReadAll(head + "9007199254740992 /a\ntotal 9007199254740992 values 1\n");
    EXPECT_EQ(most.total, kMostPartialCount);
}

TEST(PartialFormat, EveryCutOfAPartialFails) {
    const std::string bytes =
        Partial(kHeader, {{"/a", 12}, {"/b\\x", 3}, {"", 1}, {"/\xe3\x83\x88", 1000}});
    // Shows first that the uncut bytes are valid, 12 + 3 + 1 + 1000 = 1016, so a failure below is
    // due to the cut alone.
    ASSERT_EQ(ReadAll(bytes).total, 1016);
    // Runs from the empty file to the one that lacks only its final newline.
    for (std::size_t size = 0; size < bytes.size(); ++size) {
        EXPECT_THROW(ReadAll(bytes.substr(0, size)), EPartialError) << size;
    }
}

// The join the slow way: records in order of first appearance across the
// partials, counts added.
Records ReferenceJoin(const std::vector<Records>& parts) {
    Records joint;
    std::map<std::string, std::size_t> at;
    for (const Records& part : parts) {
        for (const auto& [value, count] : part) {
            // Offers the next free index. If the value is known, emplace keeps the old entry, and
            // it->second is the position of its first appearance.
            const auto [it, fresh] = at.emplace(value, joint.size());
            if (fresh) {
                // Starts at 0 so that the addition below serves new and known values alike.
                joint.emplace_back(value, 0);
            }
            joint[it->second].second += count;
        }
    }
    return joint;
}

// Without a slash, rfind gives npos, and npos + 1 wraps to 0, so the whole name is kept.
std::string Label(const std::string& file) {
    return "<" + file.substr(file.rfind('/') + 1) + ">";
}

Records Join(const std::vector<std::string>& files, PartialHeader* header = nullptr) {
    varnoki::TURLLIST joint;
    PartialHeader got = JoinPartials(files, joint, Label);
    // Reached only when the join succeeds; a refused join throws and leaves the caller's header as
    // it was.
    if (header != nullptr) {
        *header = got;
    }
    Records records;
    std::int64_t total = 0;
    // Reads by index, so the order of the joint list is part of what the tests compare.
    for (std::int64_t i = 0; i < joint.GetCount(); ++i) {
        records.emplace_back(std::string(joint.URLAt(i)), joint.CountAt(i));
        total += joint.CountAt(i);
    }
    EXPECT_EQ(joint.Total, total);
    return records;
}

// The join runs on as many threads as the pinned count allows (one, three
// and eight windows and partitions), on any machine.
class PartialJoin : public ::testing::TestWithParam<unsigned> {
protected:
    void SetUp() override { varnoki::parallel::PinWorkers(GetParam()); }
    // Sets the count back to 0, so that tests run later in the same process do not inherit this
    // parameter.
    void TearDown() override { varnoki::parallel::PinWorkers(0); }
};

TEST_P(PartialJoin, JoinsAsTheReferenceDoes) {
    TempDir dir;
    std::mt19937 rng(9);
    for (int round = 0; round < 30; ++round) {
        std::vector<Records> parts(1 + rng() % 20);
        std::vector<std::string> files;
        for (std::size_t p = 0; p < parts.size(); ++p) {
            std::map<std::string, bool> seen;
            for (int n = rng() % 700; n > 0; --n) {
                // With 900 numbers and up to 699 draws a part, values recur across parts, which is
                // what makes the join add counts.
                std::string value = "/" + std::to_string(rng() % 900);
                if (rng() % 10 == 0) {
                    // Adds a space and a non-ASCII byte, so some values must pass through escaping
                    // on the way.
                    value += " \xff";
                }
                if (seen.emplace(value, true).second) {
                    parts[p].emplace_back(value, 1 + rng() % 50);
                }
            }
            // The files are listed in the order of the parts, because first appearance decides the
            // order of the result.
            files.push_back(dir.Write("p" + std::to_string(p), Partial(kHeader, parts[p])));
        }
        PartialHeader header;
        EXPECT_EQ(Join(files, &header), ReferenceJoin(parts));
        EXPECT_EQ(header, kHeader);
    }
}

TEST_P(PartialJoin, RefusesWhatDoesNotJoin) {
    TempDir dir;
    // Differs from kHeader in the field alone, so the rules cannot be the cause of the refusal.
    const PartialHeader other{"c-ip", kHeader.rules};
    PartialHeader fewer = kHeader;
    fewer.rules.pop_back();
    const std::string head = PartialHeaderLine(kHeader);
    // Its total is 3. The "sum" case below is valid by itself, but 9007199254740990 + 3 is 2^53 +
    // 1, one too many.
    const std::string a = dir.Write("a", Partial(kHeader, {{"/a", 2}, {"/b", 1}}));
    const struct {
        std::string name;
        std::string bytes;
        const char* reason;
    } cases[] = {
        {"field", Partial(other, {{"/a", 1}}), "a partial tally of another field than <a>'s"},
        {"rules", Partial(fewer, {{"/a", 1}}),
         "counted by other rules than <a> (it lacks allow-missing)"},
        {"twice", head + "1 /c\n2 /a\n3 /c\ntotal 6 values 3\n",
         "not a valid partial tally: line 4: a value that an earlier line holds"},
        {"sum", Partial(kHeader, {{"/a", 9007199254740990}}), "the joint total would exceed 2^53"},
        {"cut", head + "1 /c\n", "not a valid partial tally: line 3: the partial tally ends early"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string b = dir.Write(c.name, c.bytes);
        try {
            Join({a, b});
            ADD_FAILURE() << "joined";
        } catch (const EJoinError& e) {
            // The exception carries the path as it was passed in, while the message names files
            // through Label, as in <a>.
            EXPECT_EQ(e.File(), b);
            EXPECT_NE(std::string(e.what()).find(c.reason), std::string::npos) << e.what();
        }
    }
    // The first file joins well with a sound partner, so the refusals above come from the second.
    // /a adds up to 2 + 1 = 3 and keeps its first place.
    EXPECT_EQ(Join({a, dir.Write("more", Partial(kHeader, {{"/c", 5}, {"/a", 1}}))}),
              (Records{{"/a", 3}, {"/b", 1}, {"/c", 5}}));
    try {
        Join({a, (dir.Path() / "missing").string()});
        ADD_FAILURE() << "joined";
    } catch (const EJoinError& e) {
        EXPECT_STREQ(e.what(), "no such file");
    }
    // Of two faults, the one of the earlier partial is told, wherever the
    // windows fall.
    std::vector<std::string> many(12, a);
    many[5] = dir.Write("twice5", head + "1 /c\n2 /a\n3 /c\ntotal 6 values 3\n");
    many[9] = dir.Write("cut9", head + "1 /c\n");
    try {
        Join(many);
        ADD_FAILURE() << "joined";
    } catch (const EJoinError& e) {
        EXPECT_EQ(e.File(), many[5]);
    }
    // Restores the sound copy, so the faults are now a mismatched field at 3 and the cut file at
    // 9: a well-formed partial that does not match must also be told before a later damaged one.
    many[5] = a;
    many[3] = dir.Write("field3", Partial(other, {{"/a", 1}}));
    try {
        Join(many);
        ADD_FAILURE() << "joined";
    } catch (const EJoinError& e) {
        EXPECT_EQ(e.File(), many[3]);
    }
}

INSTANTIATE_TEST_SUITE_P(Threads, PartialJoin, ::testing::Values(1u, 3u, 8u));

} // namespace
