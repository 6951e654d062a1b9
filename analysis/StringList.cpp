// SPDX-License-Identifier: MIT
#include "StringList.h"

#include "Parallel.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <new>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace varnoki {

EStringListError::EStringListError(std::int64_t index)
    : std::out_of_range("リストのインデックスが範囲を超えています (" + std::to_string(index) + ")"),
      index_(index) {}

EFOpenError::EFOpenError(const std::string& fileName, OpenFailure cause, int error)
    : std::runtime_error("ファイル " + fileName + " は開けません"), cause_(cause), error_(error) {}

std::string EFOpenError::Reason() const {
    const std::string detail = error_ != 0 ? std::string(": ") + std::strerror(error_) : "";
    switch (cause_) {
    case OpenFailure::Missing:
        return "no such file";
    case OpenFailure::NotRegular:
        return "not a regular file";
    case OpenFailure::PermissionDenied:
        return "permission denied";
    case OpenFailure::HeldForWriting:
        return "held open for writing by another program";
    case OpenFailure::ReadError:
        return "read error" + detail;
    case OpenFailure::Corrupt:
        return "not a valid compressed stream" + detail;
    case OpenFailure::Other:
        break;
    }
    return "cannot be opened" + detail;
}

bool FileExists(const std::string& name) noexcept {
    struct stat st {};
    return ::stat(name.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The bytes of a loaded file. Large buffers come straight from mmap so that
// they can use transparent huge pages (far fewer page faults while a
// multi-gigabyte file is read in) and go back to the system whole on release.
struct TStringList::Buffer {
    static constexpr std::size_t kMapThreshold = std::size_t{1} << 20;

    char* data = nullptr;
    std::size_t size = 0;
    std::size_t capacity = 0;
    bool mapped = false;

    explicit Buffer(std::size_t cap) { Allocate(cap); }
    ~Buffer() { Release(data, capacity, mapped); }
    Buffer(const Buffer&) = delete;
    Buffer& operator=(const Buffer&) = delete;

    void Allocate(std::size_t cap) {
        cap = std::max<std::size_t>(cap, 1);
        if (cap >= kMapThreshold) {
            void* p =
                ::mmap(nullptr, cap, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
            if (p == MAP_FAILED) {
                throw std::bad_alloc();
            }
#ifdef MADV_HUGEPAGE
            ::madvise(p, cap, MADV_HUGEPAGE);
#endif
            data = static_cast<char*>(p);
            mapped = true;
        } else {
            data = new char[cap];
            mapped = false;
        }
        capacity = cap;
    }

    // Grows to `cap`, keeping the bytes read so far.
    void Grow(std::size_t cap) {
        char* oldData = data;
        const std::size_t oldCap = capacity;
        const bool oldMapped = mapped;
        Allocate(cap);
        std::memcpy(data, oldData, size);
        Release(oldData, oldCap, oldMapped);
    }

    static void Release(char* p, std::size_t cap, bool wasMapped) noexcept {
        if (p == nullptr) {
            return;
        }
        if (wasMapped) {
            ::munmap(p, cap);
        } else {
            delete[] p;
        }
    }
};

TStringList::TStringList() = default;
TStringList::~TStringList() = default;
TStringList::TStringList(TStringList&&) noexcept = default;
TStringList& TStringList::operator=(TStringList&&) noexcept = default;

std::int64_t TStringList::Count() const noexcept {
    const std::int64_t loaded = starts_.empty() ? 0 : static_cast<std::int64_t>(starts_.size()) - 1;
    return loaded + static_cast<std::int64_t>(added_.size());
}

std::string_view TStringList::operator[](std::int64_t index) const {
    if (index < 0 || index >= Count()) {
        throw EStringListError(index);
    }
    const std::int64_t loaded = starts_.empty() ? 0 : static_cast<std::int64_t>(starts_.size()) - 1;
    if (index >= loaded) {
        return added_[static_cast<std::size_t>(index - loaded)];
    }
    // The span holds the line and the one break that ended it (CR LF, CR or
    // LF), or no break for a last line. Line texts hold no CR or LF, so the
    // break is whatever CR/LF bytes end the span.
    const auto i = static_cast<std::size_t>(index);
    const char* begin = buffer_->data + starts_[i];
    std::size_t len = static_cast<std::size_t>(starts_[i + 1] - starts_[i]);
    if (len > 0 && begin[len - 1] == '\n') {
        --len;
        if (len > 0 && begin[len - 1] == '\r') {
            --len;
        }
    } else if (len > 0 && begin[len - 1] == '\r') {
        --len;
    }
    return {begin, len};
}

void TStringList::Add(std::string_view text) {
    added_.emplace_back(text);
}

void TStringList::Clear() noexcept {
    buffer_.reset();
    starts_.clear();
    starts_.shrink_to_fit();
    textEnd_ = 0;
    added_.clear();
}

namespace {

bool EqualIgnoringAsciiCase(std::string_view a, std::string_view b) noexcept {
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        unsigned char x = static_cast<unsigned char>(a[i]);
        unsigned char y = static_cast<unsigned char>(b[i]);
        if (x >= 'A' && x <= 'Z') {
            x = static_cast<unsigned char>(x - 'A' + 'a');
        }
        if (y >= 'A' && y <= 'Z') {
            y = static_cast<unsigned char>(y - 'A' + 'a');
        }
        if (x != y) {
            return false;
        }
    }
    return true;
}

const char* Find(const char* p, const char* end, char c) noexcept {
    if (p >= end) {
        return nullptr;
    }
    return static_cast<const char*>(std::memchr(p, c, static_cast<std::size_t>(end - p)));
}

} // namespace

std::int64_t TStringList::IndexOf(std::string_view name) const noexcept {
    const std::int64_t n = Count();
    for (std::int64_t i = 0; i < n; ++i) {
        if (EqualIgnoringAsciiCase((*this)[i], name)) {
            return i;
        }
    }
    return -1;
}

namespace {

// Appends the start of every line that a break in [from, to) begins. A CR
// followed by an LF is one break, so such an LF begins nothing; any other CR
// or LF is a break of its own. This needs no state from earlier bytes, so
// ranges can be indexed independently. A break at the very end of the text
// begins no line.
void IndexRange(const char* data, std::size_t from, std::size_t to, std::size_t end,
                std::vector<std::uint64_t>& starts) {
    auto onBreak = [&](std::size_t j) {
        if (data[j] == '\n' && j > 0 && data[j - 1] == '\r') {
            return;
        }
        std::size_t next = j + 1;
        if (data[j] == '\r' && next < end && data[next] == '\n') {
            ++next;
        }
        if (next < end) {
            starts.push_back(next);
        }
    };
    std::size_t i = from;
#if defined(__SSE2__)
    const __m128i lf = _mm_set1_epi8('\n');
    const __m128i cr = _mm_set1_epi8('\r');
    for (; i + 16 <= to; i += 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i));
        auto m = static_cast<unsigned>(
            _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(v, lf), _mm_cmpeq_epi8(v, cr))));
        while (m != 0) {
            onBreak(i + static_cast<std::size_t>(__builtin_ctz(m)));
            m &= m - 1;
        }
    }
#endif
    for (; i < to; ++i) {
        if (data[i] == '\n' || data[i] == '\r') {
            onBreak(i);
        }
    }
}

} // namespace

void TStringList::IndexLines(const char* data, std::size_t size) {
    const char* nul = Find(data, data + size, '\0');
    const std::size_t end = nul != nullptr ? static_cast<std::size_t>(nul - data) : size;

    std::vector<std::uint64_t> starts;
    if (end > 0) {
        // Large texts are indexed in pieces, one per core, then joined.
        const unsigned workers = parallel::Workers(end, std::size_t{32} << 20);
        if (workers == 1) {
            starts.reserve(end / 96 + 2);
            starts.push_back(0);
            IndexRange(data, 0, end, end, starts);
        } else {
            std::vector<std::vector<std::uint64_t>> pieces(workers);
            const std::size_t step = end / workers;
            parallel::For(workers, [&](unsigned k) {
                const std::size_t from = k * step;
                const std::size_t to = k + 1 == workers ? end : from + step;
                pieces[k].reserve((to - from) / 96 + 2);
                IndexRange(data, from, to, end, pieces[k]);
            });
            std::size_t total = 2;
            for (const auto& piece : pieces) {
                total += piece.size();
            }
            starts.reserve(total);
            starts.push_back(0);
            for (auto& piece : pieces) {
                starts.insert(starts.end(), piece.begin(), piece.end());
                std::vector<std::uint64_t>().swap(piece);
            }
        }
        starts.push_back(end);
    }
    starts_ = std::move(starts);
    textEnd_ = end;
}

void TStringList::SetText(std::string_view bytes) {
    auto buffer = std::make_unique<Buffer>(bytes.size());
    if (!bytes.empty()) {
        std::memcpy(buffer->data, bytes.data(), bytes.size());
    }
    buffer->size = bytes.size();
    TStringList fresh;
    fresh.IndexLines(buffer->data, buffer->size);
    fresh.buffer_ = std::move(buffer);
    *this = std::move(fresh);
}

namespace {

// Closes a descriptor on every way out of the loader.
struct FileDescriptor {
    int fd = -1;
    ~FileDescriptor() {
        if (fd >= 0) {
            ::close(fd);
        }
    }
};

// A read lease can only be granted while no process has the file open for
// writing, so asking for one and dropping it at once tells whether a writer
// holds the file. The lease's break signal (SIGIO, whose default action ends
// the process) is sent to its owner; clearing the owner right away, and
// ignoring SIGIO when nobody handles it, keeps a writer that opens the file
// in that instant from killing us.
bool HeldOpenForWriting(int fd) noexcept {
    struct sigaction current {};
    if (::sigaction(SIGIO, nullptr, &current) == 0 && current.sa_handler == SIG_DFL) {
        struct sigaction ignore {};
        ignore.sa_handler = SIG_IGN;
        sigemptyset(&ignore.sa_mask);
        ::sigaction(SIGIO, &ignore, nullptr);
    }
    if (::fcntl(fd, F_SETLEASE, F_RDLCK) == 0) {
        ::fcntl(fd, F_SETOWN, 0);
        ::fcntl(fd, F_SETLEASE, F_UNLCK);
        return false;
    }
    // EACCES (not our file, no CAP_LEASE) or EINVAL (a file system without
    // leases): the system cannot tell, so the file opens as usual.
    return errno == EAGAIN;
}

// Reads the first number of a small system file, or -1.
long long ReadNumber(const char* path) noexcept {
    std::FILE* f = std::fopen(path, "re");
    if (f == nullptr) {
        return -1;
    }
    long long value = -1;
    if (std::fscanf(f, "%lld", &value) != 1) {
        value = -1;
    }
    std::fclose(f);
    return value;
}

// The memory this process can still be given, in bytes: what the system has
// available (page cache that can be dropped included, plus free swap), less
// whatever a memory cgroup limit leaves. -1 when the system does not say.
long long AvailableMemory() noexcept {
    long long available = -1;
    if (std::FILE* f = std::fopen("/proc/meminfo", "re")) {
        char key[64];
        long long kb = 0;
        long long memAvailable = -1;
        long long swapFree = 0;
        while (std::fscanf(f, "%63s %lld kB", key, &kb) == 2) {
            if (std::strcmp(key, "MemAvailable:") == 0) {
                memAvailable = kb * 1024;
            } else if (std::strcmp(key, "SwapFree:") == 0) {
                swapFree = kb * 1024;
            }
        }
        std::fclose(f);
        if (memAvailable >= 0) {
            available = memAvailable + swapFree;
        }
    }
    // A cgroup v2 limit on this process ("0::<path>" in /proc/self/cgroup).
    if (std::FILE* f = std::fopen("/proc/self/cgroup", "re")) {
        char line[4096];
        while (std::fgets(line, sizeof line, f) != nullptr) {
            if (std::strncmp(line, "0::", 3) != 0) {
                continue;
            }
            std::string path(line + 3);
            while (!path.empty() && (path.back() == '\n' || path.back() == '/')) {
                path.pop_back();
            }
            const std::string dir = "/sys/fs/cgroup" + path;
            const long long limit = ReadNumber((dir + "/memory.max").c_str()); // "max": -1
            const long long current = ReadNumber((dir + "/memory.current").c_str());
            if (limit > 0 && current >= 0) {
                const long long left = limit > current ? limit - current : 0;
                available = available < 0 ? left : std::min(available, left);
            }
        }
        std::fclose(f);
    }
    return available;
}

// True unless the system says that `bytes` of file, with the line index
// beside it, cannot be held. Reading a file larger than that would get the
// process killed by the out-of-memory killer instead of failing cleanly.
bool FitsInMemory(std::size_t bytes) noexcept {
    const long long available = AvailableMemory();
    if (available < 0) {
        return true;
    }
    const long double needed = static_cast<long double>(bytes) * 1.1L;
    return needed <= static_cast<long double>(available);
}

// One read of up to `room` bytes at `offset`; 0 at the end of file. A read
// error fails the load like a file that cannot be opened.
std::size_t ReadAt(int fd, const std::string& fileName, char* data, std::size_t room,
                   std::size_t offset) {
    for (;;) {
        const ssize_t n = ::pread(fd, data, std::min<std::size_t>(room, std::size_t{1} << 30),
                                  static_cast<off_t>(offset));
        if (n >= 0) {
            return static_cast<std::size_t>(n);
        }
        if (errno != EINTR) {
            throw EFOpenError(fileName, OpenFailure::ReadError, errno);
        }
    }
}

// Reads up to the first `expected` bytes of the file into `data` with one
// reader per core, each filling its own range; the kernel's copying and page
// clearing then run in parallel. Returns how many bytes are in place: the
// data ends at the first range that came up short (the file shrank
// meanwhile). Small files, or a single core, are left to the caller.
std::size_t ReadInParallel(int fd, const std::string& fileName, char* data, std::size_t expected) {
    const unsigned workers = parallel::Workers(expected, std::size_t{32} << 20);
    constexpr std::size_t kAlign = std::size_t{2} << 20; // whole huge pages per reader
    std::size_t step = expected / workers;
    step = step / kAlign * kAlign;
    if (workers == 1 || step == 0) {
        return 0;
    }
    std::vector<std::size_t> got(workers, 0);
    std::vector<std::size_t> want(workers, 0);
    parallel::For(workers, [&](unsigned k) {
        const std::size_t from = k * step;
        want[k] = k + 1 == workers ? expected - from : step;
        while (got[k] < want[k]) {
            const std::size_t n =
                ReadAt(fd, fileName, data + from + got[k], want[k] - got[k], from + got[k]);
            if (n == 0) {
                break;
            }
            got[k] += n;
        }
    });
    std::size_t size = 0;
    for (unsigned k = 0; k < workers; ++k) {
        size += got[k];
        if (got[k] < want[k]) {
            break;
        }
    }
    return size;
}

} // namespace

void TStringList::LoadFromFile(const std::string& fileName) {
    // Only a regular file is opened at all: opening a FIFO for reading blocks
    // and a device can be endless or act on being opened.
    struct stat st {};
    if (::stat(fileName.c_str(), &st) != 0) {
        throw EFOpenError(fileName, errno == ENOENT ? OpenFailure::Missing : OpenFailure::Other,
                          errno);
    }
    if (!S_ISREG(st.st_mode)) {
        throw EFOpenError(fileName, OpenFailure::NotRegular);
    }
    FileDescriptor file;
    file.fd = ::open(fileName.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (file.fd < 0) {
        const int error = errno;
        throw EFOpenError(fileName,
                          error == EACCES || error == EPERM ? OpenFailure::PermissionDenied
                          : error == ENOENT                 ? OpenFailure::Missing
                                                            : OpenFailure::Other,
                          error);
    }
    // The name may have been replaced since the stat above.
    if (::fstat(file.fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        throw EFOpenError(fileName, OpenFailure::NotRegular);
    }
    if (HeldOpenForWriting(file.fd)) {
        throw EFOpenError(fileName, OpenFailure::HeldForWriting);
    }

    // Read the whole file into one buffer. The size is only a first guess:
    // the file may grow or shrink while it is read, and reading goes on to
    // the end of file.
    const auto expected = static_cast<std::size_t>(st.st_size);
    if (!FitsInMemory(expected)) {
        throw std::bad_alloc();
    }
    auto buffer = std::make_unique<Buffer>(expected + 1);
    buffer->size = ReadInParallel(file.fd, fileName, buffer->data, expected);
    // Go on to the end of file, which has moved if the file grew.
    for (;;) {
        if (buffer->size == buffer->capacity) {
            if (!FitsInMemory(buffer->capacity * 2)) {
                throw std::bad_alloc();
            }
            buffer->Grow(buffer->capacity + buffer->capacity / 2 + 65536);
        }
        const std::size_t got = ReadAt(file.fd, fileName, buffer->data + buffer->size,
                                       buffer->capacity - buffer->size, buffer->size);
        if (got == 0) {
            break;
        }
        buffer->size += got;
    }

    TStringList fresh;
    fresh.IndexLines(buffer->data, buffer->size);
    fresh.buffer_ = std::move(buffer);
    *this = std::move(fresh);
}

void TStringList::LoadFromDescriptor(int fd, const std::string& name) {
    auto buffer = std::make_unique<Buffer>(std::size_t{1} << 20);
    for (;;) {
        if (buffer->size == buffer->capacity) {
            buffer->Grow(buffer->capacity * 2);
        }
        const ssize_t got =
            ::read(fd, buffer->data + buffer->size, buffer->capacity - buffer->size);
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            throw EFOpenError(name, OpenFailure::ReadError, errno);
        }
        if (got == 0) {
            break;
        }
        buffer->size += static_cast<std::size_t>(got);
    }
    TStringList fresh;
    fresh.IndexLines(buffer->data, buffer->size);
    fresh.buffer_ = std::move(buffer);
    *this = std::move(fresh);
}

} // namespace varnoki
