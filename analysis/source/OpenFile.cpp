// SPDX-License-Identifier: MIT
// Opening a log: the checks of its name, the read lease that watches it for
// writers, and the mapping or reading of its bytes (a file or a pipe).
#include "source/StringList.h"

#include "source/Bytes.h"
#include "source/Decompress.h"
#include "source/LogSource.h"
#include "source/MappedFile.h"
#include "Parallel.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <stdexcept>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace varnoki {

bool FileExists(const std::string& name) noexcept {
    struct stat st {};
    return ::stat(name.c_str(), &st) == 0 && S_ISREG(st.st_mode);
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

// The signal the kernel sends when a writer wants a file this process holds
// a read lease on (F_SETSIG; SIGIO by default, whose default action ends the
// process). Its handler gives the lease up at once, so the writer goes on
// without waiting for the lease-break time; the file's watch then sees the
// lease gone. The highest real-time signal that nothing else handles is
// taken, once per process; 0 when there is none.
void OnLeaseBreak(int, siginfo_t* info, void*) {
    const int saved = errno;
    ::fcntl(info->si_fd, F_SETLEASE, F_UNLCK);
    errno = saved;
}

int LeaseSignal() noexcept {
    static const int chosen = [] {
        for (int sig = SIGRTMAX; sig > SIGRTMIN; --sig) {
            struct sigaction current {};
            if (::sigaction(sig, nullptr, &current) != 0 || (current.sa_flags & SA_SIGINFO) != 0 ||
                current.sa_handler != SIG_DFL) {
                continue;
            }
            struct sigaction action {};
            action.sa_sigaction = OnLeaseBreak;
            action.sa_flags = SA_SIGINFO | SA_RESTART;
            sigemptyset(&action.sa_mask);
            if (::sigaction(sig, &action, nullptr) == 0) {
                return sig;
            }
        }
        return 0;
    }();
    return chosen;
}

std::atomic<bool> acceptBeingWritten{false};
std::atomic<bool> useLeases{true};

enum class Lease {
    Held,          // this process holds a read lease on the file
    WriterHasIt,   // another process holds the file open for writing
    NotGranted,    // the system cannot tell (no lease for this file)
};

// A read lease can only be granted while no process has the file open for
// writing, so asking for one tells whether a writer holds the file; kept, it
// tells afterwards whether one has opened it since: the kernel signals the
// holder (LeaseSignal), which gives the lease up.
Lease TakeReadLease(int fd) noexcept {
    const int signal = LeaseSignal();
    if (signal == 0 || ::fcntl(fd, F_SETSIG, signal) != 0) {
        return Lease::NotGranted; // cannot ask safely: open as usual
    }
    if (::fcntl(fd, F_SETLEASE, F_RDLCK) == 0) {
        // The kernel makes the thread that took the lease its owner, and
        // that thread (a loader's) may be gone when a writer comes: the
        // whole process is to hear of it instead.
        f_owner_ex owner{F_OWNER_PID, ::getpid()};
        if (::fcntl(fd, F_SETOWN_EX, &owner) != 0) {
            ::fcntl(fd, F_SETLEASE, F_UNLCK);
            return Lease::NotGranted;
        }
        return Lease::Held;
    }
    // EACCES (not our file, no CAP_LEASE) or EINVAL (a file system without
    // leases): the system cannot tell, so the file opens as usual.
    return errno == EAGAIN ? Lease::WriterHasIt : Lease::NotGranted;
}

// One read of up to `room` bytes at `offset`; 0 at the end of file. A read
// error fails the load.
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

// Reads up to `want` bytes from `offset` on into `data`; fewer where the
// file ends sooner.
std::size_t ReadRange(int fd, const std::string& fileName, char* data, std::size_t want,
                      std::size_t offset) {
    std::size_t got = 0;
    while (got < want) {
        const std::size_t n = ReadAt(fd, fileName, data + got, want - got, offset + got);
        if (n == 0) {
            break;
        }
        got += n;
    }
    return got;
}

// Tells, for bytes read one piece after another, whether they hold a NUL
// that ends the text: only in bytes that are not compressed, whose format
// shows in their first 8 bytes.
struct PlainEnd {
    bool known = false;
    bool plain = false;

    // `data` holds `size` bytes, the last `fresh` of them just read. On a
    // NUL in plain bytes, cuts `size` just after it and says so.
    bool EndsAt(const char* data, std::size_t& size, std::size_t fresh) noexcept {
        if (!known) {
            if (size < 8) {
                return false;
            }
            known = true;
            plain = decompress::Detect({data, 8}) == decompress::Format::None;
            fresh = size;
        }
        if (!plain || fresh == 0) {
            return false;
        }
        const char* at = data + size - fresh;
        const void* nul = std::memchr(at, '\0', fresh);
        if (nul == nullptr) {
            return false;
        }
        size = static_cast<std::size_t>(static_cast<const char*>(nul) - data) + 1;
        return true;
    }
};

// Reads the first `limit` bytes of the file (all of it when limit is
// SIZE_MAX, for files whose size says nothing, such as those of /proc) into
// a private buffer. Large reads are split over the cores; the data ends at
// the first range that comes up short (the file shrank meanwhile).
std::unique_ptr<PrivateBytes> ReadFile(int fd, const std::string& fileName, std::size_t limit) {
    if (limit != SIZE_MAX) {
        auto buffer = std::make_unique<PrivateBytes>(limit);
        const unsigned workers = parallel::Workers(limit, std::size_t{32} << 20);
        constexpr std::size_t kAlign = std::size_t{2} << 20; // whole huge pages per reader
        const std::size_t step = limit / workers / kAlign * kAlign;
        if (workers == 1 || step == 0) {
            buffer->size = ReadRange(fd, fileName, buffer->buffer, limit, 0);
            return buffer;
        }
        std::vector<std::size_t> got(workers, 0);
        std::vector<std::size_t> want(workers, 0);
        parallel::For(workers, [&](unsigned k) {
            const std::size_t from = k * step;
            want[k] = k + 1 == workers ? limit - from : step;
            got[k] = ReadRange(fd, fileName, buffer->buffer + from, want[k], from);
        });
        std::size_t size = 0;
        for (unsigned k = 0; k < workers; ++k) {
            size += got[k];
            if (got[k] < want[k]) {
                break;
            }
        }
        buffer->size = size;
        return buffer;
    }
    // A file of no stated size may have no end (/proc/self/pagemap): it is
    // read only as far as the budget allows, and only to its first NUL when
    // it is not compressed, since nothing after a NUL is text.
    auto buffer = std::make_unique<PrivateBytes>(std::size_t{1} << 20);
    PlainEnd plain;
    for (;;) {
        if (buffer->size == buffer->capacity) {
            buffer->Grow(buffer->capacity * 2);
        }
        const std::size_t n = ReadAt(fd, fileName, buffer->buffer + buffer->size,
                                     buffer->capacity - buffer->size, buffer->size);
        if (n == 0) {
            return buffer;
        }
        buffer->size += n;
        if (plain.EndsAt(buffer->buffer, buffer->size, n)) {
            return buffer;
        }
    }
}

} // namespace

std::unique_ptr<TStringList::Bytes> TStringList::Open(const std::string& fileName,
                                                      TProgress* progress) {
    return Decoded(OpenRaw(fileName), fileName, progress);
}

std::unique_ptr<TStringList::Bytes> TStringList::OpenRaw(const std::string& fileName) {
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
    const Lease lease = useLeases.load() ? TakeReadLease(file.fd) : Lease::NotGranted;
    const bool beingWritten = lease == Lease::WriterHasIt;
    if (beingWritten && !acceptBeingWritten.load()) {
        throw EFOpenError(fileName, OpenFailure::HeldForWriting);
    }
    // The file as it is under the lease: what it is watched against.
    if (::fstat(file.fd, &st) != 0) {
        throw EFOpenError(fileName, OpenFailure::Other, errno);
    }
    FileWatch watch;
    if (!beingWritten && st.st_size > 0) {
        watch.fd = file.fd;
        watch.leased = lease == Lease::Held;
        watch.opened = st;
        file.fd = -1;
    } else if (lease == Lease::Held) {
        ::fcntl(file.fd, F_SETLEASE, F_UNLCK);
    }
    const int fd = watch.fd >= 0 ? watch.fd : file.fd;

    // The file as it is now: its size after the open bounds what is read, so
    // a file that grows meanwhile is not followed. A size of 0 says nothing
    // about files such as those of /proc, which are read to their end.
    const auto size = static_cast<std::size_t>(st.st_size);
    std::unique_ptr<Bytes> bytes;
    if (size > 0) {
        if (auto mapping = mapped::Mapping::Map(fd, size)) {
            auto mappedBytes = std::make_unique<MappedBytes>(std::move(*mapping));
            mappedBytes->watch.fd = watch.fd;
            mappedBytes->watch.leased = watch.leased;
            mappedBytes->watch.opened = watch.opened;
            watch.fd = -1;
            bytes = std::move(mappedBytes);
        }
    }
    if (bytes == nullptr) {
        bytes = ReadFile(fd, fileName, size > 0 ? size : SIZE_MAX);
        // A copy is what the file held while it was read, unless a writer
        // came in meanwhile.
        if (const OpenFailure change = watch.Change(); change != OpenFailure::Other) {
            throw EFOpenError(fileName, change);
        }
    }
    bytes->beingWritten = beingWritten;
    return bytes;
}

void TStringList::LoadFromFile(const std::string& fileName) {
    TStringList fresh;
    fresh.Adopt(Open(fileName), fileName);
    fresh.ThrowIfDamaged();
    *this = std::move(fresh);
}

void TStringList::LoadFromFile(const std::string& fileName,
                               const std::function<bool(std::string_view)>& isLast,
                               TProgress* progress) {
    TLogSource source(fileName, TLogSource::Decode::Whole, progress);
    LoadHead(source, isLast, progress);
}

void TStringList::LoadHead(TLogSource& source, const std::function<bool(std::string_view)>& isLast,
                           TProgress* progress) {
    if (!source.Whole()) {
        throw std::logic_error("a head taken whole from a source that streams");
    }
    TStringList fresh;
    fresh.AdoptHead(std::move(source.whole_), source.Name(), isLast, progress);
    fresh.ThrowIfDamaged();
    *this = std::move(fresh);
}

void TStringList::LoadFromDescriptor(int fd, const std::string& name) {
    auto buffer = std::make_unique<PrivateBytes>(std::size_t{1} << 20);
    // Plain input is read to its first NUL only: /dev/zero has no end.
    PlainEnd plain;
    for (;;) {
        if (buffer->size == buffer->capacity) {
            buffer->Grow(buffer->capacity * 2);
        }
        const ssize_t got =
            ::read(fd, buffer->buffer + buffer->size, buffer->capacity - buffer->size);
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
        if (plain.EndsAt(buffer->buffer, buffer->size, static_cast<std::size_t>(got))) {
            break;
        }
    }
    Adopt(Decoded(std::move(buffer), name), name);
}

void TStringList::AcceptFilesBeingWritten(bool accept) noexcept {
    acceptBeingWritten.store(accept);
}

void TStringList::UseReadLeases(bool use) noexcept {
    useLeases.store(use);
}

} // namespace varnoki
