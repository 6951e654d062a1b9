// SPDX-License-Identifier: MIT
// The one source of a log's bytes: every input kind gives the log's bytes, in
// order, once, and a plain file is one chunk where it lies.
#include "source/LogSource.h"
#include "source/StringList.h"

#include "fixture.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <thread>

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

} // namespace
