// SPDX-License-Identifier: MIT
#include "source/StringList.h"

#include "Parallel.h"
#include "source/MappedFile.h"

#include "fixture.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using varnoki::EFOpenError;
using varnoki::EStringListError;
using varnoki::TStringList;

namespace {

// Checks how a TStringList cuts text into lines, finds and indexes them, loads files and lets go
// of them, and that a mapped file gives back just its own memory. Lines copies a list into a
// vector so that one comparison covers both the number and the content of the lines. Tests of
// files that must be refused go through ExpectOpenFailure, which also requires the old lines to
// survive. Where a second process or a lowered memory limit is needed, the test forks, and the
// child reports through a pipe or its exit status.
std::vector<std::string> Lines(const TStringList& list) {
    std::vector<std::string> out;
    for (std::int64_t i = 0; i < list.Count(); ++i)
        out.emplace_back(list[i]);
    return out;
}

using V = std::vector<std::string>;

// The name becomes part of the test's name, so it must be unique and hold only letters, digits and
// underscores. The bytes are a std::string because some cases contain NULs.
struct LineCase {
    std::string name;
    std::string bytes;
    V lines;
};

class LineModel : public ::testing::TestWithParam<LineCase> {};

TEST_P(LineModel, CutsTheBytesIntoLines) {
    TStringList list;
    list.SetText(GetParam().bytes);
    EXPECT_EQ(Lines(list), GetParam().lines);

    TempDir dir;
    TStringList loaded;
    // A load that appended instead of replacing would leave this line in front of the expected
    // ones.
    loaded.Add("replaced by the load");
    loaded.LoadFromFile(dir.Write("log", GetParam().bytes));
    EXPECT_EQ(Lines(loaded), GetParam().lines);
}

// CR LF is one break but LF CR is two, so "\r\r\n\n\r" splits into CR, CR LF, LF, CR and gives
// four empty lines. A break at the end opens no further line. Cases with a NUL pass an explicit
// length, since a string built from the bare literal would stop at the NUL.
INSTANTIATE_TEST_SUITE_P(
    Breaks, LineModel,
    ::testing::Values(
        LineCase{"Empty", "", {}}, LineCase{"Lf", "a\nb\n", {"a", "b"}},
        LineCase{"CrLf", "a\r\nb\r\n", {"a", "b"}}, LineCase{"Cr", "a\rb\r", {"a", "b"}},
        LineCase{"NoFinalBreak", "a\nb", {"a", "b"}},
        LineCase{"LfCrIsTwoBreaks", "a\n\rb", {"a", "", "b"}},
        LineCase{"Mixed", "a\r\nb\rc\nd", {"a", "b", "c", "d"}},
        LineCase{"EmptyLines", "\n\n", {"", ""}},
        LineCase{"LoneBreaks", "\r\r\n\n\r", {"", "", "", ""}},
        LineCase{"CrCrLf", "a\r\r\nb", {"a", "", "b"}},
        LineCase{"NulEndsTheText", std::string("a\nb\0c\nd\n", 8), {"a", "b"}},
        LineCase{"NulFirst", std::string("\0a\n", 3), {}},
        LineCase{"NulAfterBreak", std::string("a\n\0b", 4), {"a"}},
        LineCase{"BomStaysInLine", "\xEF\xBB\xBF#Version: 1.0\r\n", {"\xEF\xBB\xBF#Version: 1.0"}},
        LineCase{"CrOnlyLongFile", std::string(20000, '\r'), V(20000, std::string())}),
    [](const auto& info) { return info.param.name; });

TEST(StringList, IndexedReadOutsideTheListFails) {
    TStringList list;
    list.SetText("a\nb\n");
    list.Add("c");
    EXPECT_EQ(list.Count(), 3);
    EXPECT_EQ(list[2], "c");
    // The valid indexes are 0 to 2, counting the line added after SetText, so these are the
    // nearest bad ones on either side.
    for (std::int64_t bad : {std::int64_t{-1}, std::int64_t{3}}) {
        try {
            (void)list[bad];
            FAIL() << "no failure for " << bad;
        } catch (const EStringListError& e) {
            EXPECT_EQ(e.Index(), bad);
            EXPECT_EQ(std::string(e.what()),
                      "リストのインデックスが範囲を超えています (" + std::to_string(bad) + ")");
        }
    }
    list.Clear();
    EXPECT_EQ(list.Count(), 0);
    EXPECT_THROW((void)list[0], EStringListError);
}

TEST(StringList, LookUpIgnoresLetterCase) {
    TStringList list;
    // Entries 1 and 3 differ only in case. Looking up "cs-method" must give 1, so the first match
    // wins even over a later one spelled exactly alike.
    for (const char* s : {"date", "CS-Method", "cs-uri-stem", "cs-method", ""})
        list.Add(s);
    EXPECT_EQ(list.IndexOf("cs-method"), 1);
    EXPECT_EQ(list.IndexOf("CS-URI-STEM"), 2);
    EXPECT_EQ(list.IndexOf(""), 4);
    EXPECT_EQ(list.IndexOf("cs-uri"), -1);
    EXPECT_EQ(list.IndexOf("date "), -1);
    // Only ASCII letters fold; other bytes compare exactly.
    list.Add("\xC3\xA9");
    // The second bytes, A9 and 89, differ only in bit 0x20, just as ASCII upper and lower case do.
    // A fold applied to every byte would wrongly match them.
    EXPECT_EQ(list.IndexOf("\xC3\x89"), -1);
}

// The exact message is compared, file name included. An exception of another type is not caught
// here and fails the calling test.
void ExpectOpenFailure(const std::string& name) {
    TStringList list;
    list.SetText("kept\n");
    try {
        list.LoadFromFile(name);
        FAIL() << "no failure for " << name;
    } catch (const EFOpenError& e) {
        EXPECT_EQ(std::string(e.what()), "ファイル " + name + " は開けません");
    }
    EXPECT_EQ(Lines(list), V{"kept"});
}

TEST(StringList, OnlyRegularFilesAreOpened) {
    TempDir dir;
    const std::string fifo = (dir.Path() / "fifo").string();
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // A FIFO would block the reader forever if it were opened.
    ExpectOpenFailure(fifo);
    ExpectOpenFailure(dir.Path().string());
    ExpectOpenFailure((dir.Path() / "missing").string());
    ExpectOpenFailure("/dev/zero");
    EXPECT_FALSE(varnoki::FileExists(fifo));
    EXPECT_FALSE(varnoki::FileExists(dir.Path().string()));
    EXPECT_FALSE(varnoki::FileExists("/dev/null"));
    EXPECT_FALSE(varnoki::FileExists((dir.Path() / "missing").string()));
    EXPECT_TRUE(varnoki::FileExists(dir.Write("plain", "x")));
}

TEST(StringList, FileHeldOpenForWritingByAnotherProcessCannotBeLoaded) {
    TempDir dir;
    const std::string name = dir.Write("busy.log", "#Fields: a\n");
    // The pipe makes the parent wait until the child's open has returned. Without it the load
    // could run before there is a writer and succeed.
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const int fd = ::open(name.c_str(), O_WRONLY | O_APPEND);
        const char ok = fd >= 0 ? 'y' : 'n';
        (void)!::write(ready[1], &ok, 1);
        ::pause();
        ::_exit(0);
    }
    char ok = 0;
    ASSERT_EQ(::read(ready[0], &ok, 1), 1);
    ASSERT_EQ(ok, 'y');

    // The check needs a read lease, which the system grants only to the
    // file's owner or a process with CAP_LEASE; the test's own file is ours.
    ExpectOpenFailure(name);

    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    ::close(ready[0]);
    ::close(ready[1]);

    // Once the writer has gone the file loads.
    TStringList list;
    // waitpid has returned by now, so the child's descriptor is closed and cannot still block this
    // load.
    list.LoadFromFile(name);
    EXPECT_EQ(Lines(list), V{"#Fields: a"});
}

TEST(StringList, UnreadableFileCannotBeLoaded) {
    if (::geteuid() == 0) {
        GTEST_SKIP() << "root reads every file; run as another user to check this";
    }
    TempDir dir;
    const std::string name = dir.Write("secret.log", "x\n");
    ASSERT_EQ(::chmod(name.c_str(), 0), 0);
    ExpectOpenFailure(name);
}

// A file larger than the memory the process may have fails like exhausted
// memory, with the list unchanged, instead of the process being killed.
TEST(StringList, FileLargerThanMemoryFailsAsOutOfMemory) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the address sanitizer reserves more address space than the limit allows";
#endif
    TempDir dir;
    const std::string name = (dir.Path() / "huge.log").string();
    {
        const int fd = ::open(name.c_str(), O_CREAT | O_WRONLY, 0600);
        ASSERT_GE(fd, 0);
        // The file has a length but no data blocks, so the test needs hardly any disk space. Its 2
        // GiB are four times the 512 MiB of address space the child gets.
        ASSERT_EQ(::ftruncate(fd, off_t{1} << 31), 0); // 2 GiB, sparse
        ::close(fd);
    }
    // The limit is set in a child because it lowers the hard limit too, which an ordinary process
    // cannot raise again; the later tests would have to run under it.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const rlimit limit{std::size_t{512} << 20, std::size_t{512} << 20};
        ::setrlimit(RLIMIT_AS, &limit);
        TStringList list;
        list.SetText("kept\n");
        // The exit status tells the outcomes apart: 0 for bad_alloc with the list kept, 1 for a
        // load that succeeded, 2 for a changed list, 4 for another exception.
        int status = 3;
        try {
            list.LoadFromFile(name);
            status = 1;
        } catch (const std::bad_alloc&) {
            status = list.Count() == 1 && list[0] == "kept" ? 0 : 2;
        } catch (...) {
            status = 4;
        }
        ::_exit(status);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

// Large enough to be read by several readers at once on a multi-core machine.
TEST(StringList, LargeFileLoadsWhole) {
    TempDir dir;
    std::string bytes;
    bytes.reserve(90 << 20);
    for (int i = 0; i < 5000000; ++i) {
        // Every third line ends in CR LF. Were such a pair split between two readers and counted
        // twice, an extra empty line would push the count above 5000000.
        bytes += "line " + std::to_string(i) + (i % 3 == 0 ? "\r\n" : "\n");
    }
    TStringList list;
    list.LoadFromFile(dir.Write("big.log", bytes));
    ASSERT_EQ(list.Count(), 5000000);
    // The steps end at 4999 * 1000 = 4999000, so the last line is checked separately below.
    for (std::int64_t i = 0; i < list.Count(); i += 4999) {
        ASSERT_EQ(list[i], "line " + std::to_string(i));
    }
    EXPECT_EQ(list[4999999], "line 4999999");
}

// A large file's mapping is taken down on a thread of its own: the list is
// empty at once and loads again, the next one joins the thread before it,
// and a small list is cleared where it stands.
TEST(StringList, LargeMappingIsClearedAside) {
    TempDir dir;
    const std::string line = std::string(99, 'v') + "\n";
    std::string bytes;
    bytes.reserve(70 << 20);
    // Whole lines of 100 bytes are added until 70 MiB is reached: 734004 lines, 73400400 bytes.
    // The division below is therefore exact.
    while (bytes.size() < (70 << 20)) {
        bytes += line;
    }
    const std::string name = dir.Write("big.log", bytes);
    const auto lines = static_cast<std::int64_t>(bytes.size() / line.size());
    TStringList list;
    std::thread aside;
    // The second round hands over a thread that is still joinable. Assigning to such a std::thread
    // ends the program, so ClearAside has to join it first.
    for (int round = 0; round < 2; ++round) {
        list.LoadFromFile(name);
        ASSERT_EQ(list.Count(), lines);
        list.ClearAside(aside);
        EXPECT_EQ(list.Count(), 0);
        EXPECT_TRUE(aside.joinable());
    }
    aside.join();
    list.LoadFromFile(dir.Write("small.log", "a\nb\n"));
    list.ClearAside(aside);
    EXPECT_EQ(list.Count(), 0);
    EXPECT_FALSE(aside.joinable());
    list.LoadFromFile(name);
    EXPECT_EQ(list[lines - 1], line.substr(0, 99));
}

// A large mapping is taken down in pieces on several threads: every piece
// stays inside the mapping, so the memory right before and after it keeps
// its bytes, and the range itself is free again afterwards.
TEST(MappedFile, ReleasedInPiecesTakesOnlyItsOwnRange) {
    TempDir dir;
    const std::string name = (dir.Path() / "sparse.log").string();
    // The odd 123 bytes make the mapping end inside a page. With 4096-byte pages it covers 76801
    // of them, which neither 3 nor 8 workers can share evenly.
    const std::size_t size = (std::size_t{300} << 20) + 123;
    {
        const int fd = ::open(name.c_str(), O_CREAT | O_WRONLY, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
        ::close(fd);
    }
    const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    const std::size_t length = (size + page - 1) / page * page;
    const int fd = ::open(name.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    for (const unsigned workers : {3u, 8u}) {
        SCOPED_TRACE(workers);
        varnoki::parallel::PinWorkers(workers);
        auto mapping = varnoki::mapped::Mapping::Map(fd, size);
        ASSERT_TRUE(mapping.has_value());
        // The const is dropped only for address arithmetic and the mmap calls; nothing is written
        // through this pointer.
        char* data = const_cast<char*>(mapping->Data());
        const auto neighbour = [&](char* at, char fill) -> char* {
            // MAP_FIXED_NOREPLACE refuses an occupied address instead of replacing what is there.
            // A kernel that does not know the flag may pick another place, hence the comparison
            // with the wanted address.
            void* p = ::mmap(at, page, PROT_READ | PROT_WRITE,
                             MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
            if (p != at) {
                if (p != MAP_FAILED) {
                    ::munmap(p, page);
                }
                return nullptr;
            }
            std::memset(p, fill, page);
            return at;
        };
        char* before = neighbour(data - page, 'b');
        char* after = neighbour(data + length, 'a');
        ASSERT_TRUE(before != nullptr || after != nullptr) << "no free page beside the mapping";
        long sum = 0;
        // Reading one byte per MiB brings pages in, so that the release has resident memory to
        // take down. Holes in a file read as zero, so the sum must be 0.
        for (std::size_t at = 0; at < size; at += std::size_t{1} << 20) {
            sum += data[at];
        }
        EXPECT_EQ(sum, 0);
        mapping.reset();
        for (char* p : {before, after}) {
            if (p != nullptr) {
                const char fill = p == before ? 'b' : 'a';
                // Had the release reached into a neighbour, this read would crash or find other
                // bytes.
                EXPECT_EQ(std::string(p, page), std::string(page, fill));
                ::munmap(p, page);
            }
        }
        // This succeeds only if no page of the old range is still mapped, so a single piece left
        // behind makes it fail.
        void* again = ::mmap(data, length, PROT_NONE,
                             MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
        EXPECT_EQ(again, static_cast<void*>(data)) << "the range is still mapped";
        if (again != MAP_FAILED) {
            ::munmap(again, length);
        }
    }
    varnoki::parallel::PinWorkers(0);
    ::close(fd);
}

} // namespace
