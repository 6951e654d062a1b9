// SPDX-License-Identifier: MIT
// The one source of a log's bytes: every input kind gives the log's bytes, in
// order, once, and a plain file is one chunk where it lies.
#include "LogAnalysis.h"
#include "Parallel.h"
#include "source/LogSource.h"
#include "source/StringList.h"

#include "fixture.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

namespace {

using varnoki::TDecodeStream;
using varnoki::TLogSource;

// All that `source` gives, and the number of chunks it came in.
std::string Drawn(TLogSource& source, int& chunks) {
    std::string all;
    chunks = 0;
    for (std::string_view chunk; !(chunk = source.Next()).empty();) {
        all.append(chunk);
        ++chunks;
    }
    EXPECT_TRUE(source.Next().empty()) << "after the end";
    return all;
}

struct Kind {
    const char* suffix;
    const char* command; // makes FILE.suffix from FILE; null: the plain file
};

class LogSourceKinds : public ::testing::TestWithParam<Kind> {
protected:
    void TearDown() override { TDecodeStream::SplitChunks(0); }
};

TEST_P(LogSourceKinds, GivesTheLogsBytesInOrderOnce) {
    const Kind& kind = GetParam();
    std::string text = "#Fields: cs-method cs-uri-stem\r\n";
    for (int i = 0; i < 20000; ++i) {
        text += "GET /page" + std::to_string(i % 97) + (i % 3 == 0 ? "\r\n" : "\n");
    }
    TempDir dir;
    const std::string plain = dir.Write("log", text);
    std::string file = plain;
    if (kind.command != nullptr) {
        file = plain + kind.suffix;
        ASSERT_EQ(std::system((std::string(kind.command) + " < " + plain + " > " + file).c_str()), 0);
    }
    TDecodeStream::SplitChunks(1000);
    int chunks = 0;
    {
        // Decoded whole: one chunk, whatever the input.
        TLogSource whole(file, TLogSource::Decode::Whole);
        EXPECT_TRUE(whole.Whole());
        EXPECT_EQ(Drawn(whole, chunks), text);
        EXPECT_EQ(chunks, 1);
    }
    {
        // Streamed: a plain file still one chunk where it lies, a compressed
        // one chunk by chunk.
        TLogSource streamed(file, TLogSource::Decode::Streamed);
        EXPECT_EQ(streamed.Whole(), kind.command == nullptr);
        EXPECT_EQ(Drawn(streamed, chunks), text);
        EXPECT_EQ(chunks > 1, kind.command != nullptr);
    }
    {
        // The same bytes through a pipe.
        const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        TLogSource piped(TDecodeStream::Read(fd, "pipe"), "pipe");
        EXPECT_FALSE(piped.Whole());
        EXPECT_EQ(Drawn(piped, chunks), text);
        EXPECT_GT(chunks, 1);
        ::close(fd);
    }
}

INSTANTIATE_TEST_SUITE_P(Inputs, LogSourceKinds,
                         ::testing::Values(Kind{"", nullptr}, Kind{".gz", "gzip -c"},
                                           Kind{".bz2", "bzip2 -c"}, Kind{".xz", "xz -c"},
                                           Kind{".zst", "zstd -q -c"}),
                         [](const ::testing::TestParamInfo<Kind>& info) {
                             return info.param.command == nullptr ? std::string("plain")
                                                                  : std::string(info.param.suffix + 1);
                         });

// A source that cannot be read fails as a load does, before any chunk; one
// that does not decode, at the end of its chunks.
TEST(LogSource, FailsAsTheLoadDoes) {
    TempDir dir;
    EXPECT_THROW(TLogSource(dir.Path().string() + "/missing", TLogSource::Decode::Streamed),
                 varnoki::EFOpenError);
    const std::string corrupt = dir.Write("corrupt.gz", std::string("\x1f\x8b\x08\x00garbage", 11));
    EXPECT_THROW(TLogSource(corrupt, TLogSource::Decode::Whole), varnoki::EFOpenError);
    TLogSource streamed(corrupt, TLogSource::Decode::Streamed);
    EXPECT_THROW(streamed.Drain(), varnoki::EFOpenError);
}

// What a count of `log` gives, as text: the names, the sorted records and
// the notes that do not depend on where the lines were sampled.
std::string Counted(varnoki::TLogAnalysis& log, const std::function<void()>& count) {
    log.ReadFieldNames();
    log.FieldName = "cs-uri-stem";
    count();
    std::string out;
    for (const varnoki::TStringList* list : {&log.FieldNames, &log.AddedNames}) {
        for (std::int64_t i = 0; i < list->Count(); ++i) {
            out += std::string((*list)[i]) + ",";
        }
        out += "|";
    }
    out += " later " + std::to_string(log.Notes.LaterDirectives) + " uncounted " +
           std::to_string(log.Notes.Uncounted) + " bad " + std::to_string(log.BadLines) + ":";
    log.URLList.Sort();
    for (std::int64_t i = 0; i < log.URLList.GetCount(); ++i) {
        out += " " + std::string(log.URLList.URLAt(i)) + "=" + std::to_string(log.URLList.CountAt(i));
    }
    return out;
}

// Lines enough for many chunks, CR LF and LF mixed so that chunk edges fall
// between a CR and its LF.
std::string Lines(int n, const std::string& prefix, int salt, const std::string& suffix = "") {
    std::string text;
    for (int i = 0; i < n; ++i) {
        text += prefix + "/p" + std::to_string((i * 7 + salt) % 1013) + suffix +
                (i % 5 == 0 ? "\n" : "\r\n");
    }
    return text;
}

// A log counted as it is read or decoded, in any chunks and any number of
// pieces, counts as the mapped file: later directives that move the field,
// a NUL that ends the text, an Apache log.
TEST(LogSource, StreamedCountIsTheMappedCount) {
    const std::string kApache = "127.0.0.1 - - [10/Oct/2000:13:55:36 -0700] \"GET ";
    const std::vector<std::pair<std::string, std::string>> logs = {
        {"directives", "#Fields: cs-method cs-uri-stem\r\n" + Lines(30000, "GET ", 1) +
                           "#Fields: date cs-uri-stem cs-method cs-host\r\n" +
                           Lines(30000, "2026-01-01 ", 2, " GET h") + "#Fields: cs-method cs-uri-stem\n" +
                           Lines(30000, "GET ", 3)},
        {"nul", "#Fields: cs-method cs-uri-stem\n" + Lines(40000, "GET ", 4) + "GET /cut" +
                    std::string(1, '\0') + Lines(1000, "GET ", 5)},
        {"apache", Lines(60000, kApache, 6, " HTTP/1.0\" 200 2326")},
        // Lines longer than a chunk, so that one line spans several chunks
        // and a batch of them.
        {"long", "#Fields: cs-method cs-uri-stem\r\n" + Lines(20000, "GET ", 7) +
                     Lines(6, "GET ", 8, std::string(150000, 'x')) + Lines(20000, "GET ", 9)},
    };
    TempDir dir;
    for (const auto& [name, text] : logs) {
        const std::string plain = dir.Write(name + ".log", text);
        ASSERT_EQ(std::system(("gzip -c " + plain + " > " + plain + ".gz && zstd -q -c " + plain +
                               " > " + plain + ".zst")
                                  .c_str()),
                  0);
        varnoki::TLogAnalysis loaded;
        loaded.LoadLog(plain);
        const std::string want = Counted(loaded, [&] {
            loaded.ReadLaterFieldNames();
            loaded.CountRequests();
        });
        for (unsigned pieces : {1u, 3u, 4u}) {
            varnoki::parallel::PinWorkers(pieces);
            for (std::size_t split : {std::size_t{0}, std::size_t{70001}}) {
                TDecodeStream::SplitChunks(split);
                for (const char* suffix : {".gz", ".zst", ""}) {
                    // The plain file through a pipe, the others decoded.
                    const std::string file = plain + suffix;
                    const int fd = *suffix == '\0' ? ::open(file.c_str(), O_RDONLY | O_CLOEXEC) : -1;
                    varnoki::TLogAnalysis log;
                    auto stream = fd >= 0 ? std::make_unique<varnoki::TLogStream>(
                                                log, TDecodeStream::Read(fd, "pipe"), "pipe")
                                          : std::make_unique<varnoki::TLogStream>(log, file);
                    EXPECT_EQ(Counted(log, [&] { stream->CountRequests(); }), want)
                        << name << suffix << ", " << pieces << " pieces, chunks of " << split;
                    stream.reset();
                    if (fd >= 0) {
                        ::close(fd);
                    }
                }
            }
        }
        varnoki::parallel::PinWorkers(0);
        TDecodeStream::SplitChunks(0);
    }
}

} // namespace
