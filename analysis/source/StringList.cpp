// SPDX-License-Identifier: MIT
#include "source/StringList.h"

#include "source/Decompress.h"
#include "scan/LineScan.h"
#include "source/MappedFile.h"
#include "Parallel.h"
#include "scan/Scan.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <deque>
#include <mutex>
#include <new>
#include <thread>
#include <utility>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

namespace varnoki {

EStringListError::EStringListError(std::int64_t index)
    : std::out_of_range("リストのインデックスが範囲を超えています (" + std::to_string(index) + ")"),
      index_(index) {}

EFOpenError::EFOpenError(const std::string& fileName, OpenFailure cause, int error,
                         std::string detail)
    : std::runtime_error("ファイル " + fileName + " は開けません"), cause_(cause), error_(error),
      detail_(std::move(detail)) {}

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
    case OpenFailure::Shrunk:
        return "the file was cut short by another program while it was read";
    case OpenFailure::Corrupt:
        return "not a valid compressed stream" + (detail_.empty() ? detail : ": " + detail_);
    case OpenFailure::Changed:
        return "the file was changed by another program after it was opened";
    case OpenFailure::Other:
        break;
    }
    return "cannot be opened" + detail;
}

bool FileExists(const std::string& name) noexcept {
    struct stat st {};
    return ::stat(name.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The loaded bytes: either a read-only mapping of the file (guarded against
// the file shrinking under it) or a private buffer drawn from the budget.
struct TStringList::Bytes {
    const char* data = nullptr;
    std::size_t size = 0;
    bool beingWritten = false; // opened while another program held it for writing

    virtual ~Bytes() = default;
    virtual bool Damaged() const noexcept { return false; }
    // OpenFailure::Shrunk or Changed when the file these bytes view has been
    // cut short or written to since it was opened (only a mapping views a
    // file; private bytes are a copy); OpenFailure::Other when it has not.
    virtual OpenFailure Change() const noexcept { return OpenFailure::Other; }
    virtual void Unhold() noexcept {}
};

namespace {

// How an open file is watched for writers between its open and the end of
// its count: by the read lease it was opened under, which the kernel breaks
// as soon as anybody opens the file for writing or truncates it, or, where
// the system grants no lease, by its size and times as they were at the open.
struct FileWatch {
    int fd = -1;      // the open file, or -1 once nothing is watched
    bool leased = false;
    struct stat opened {};

    FileWatch() = default;
    FileWatch(const FileWatch&) = delete;
    FileWatch& operator=(const FileWatch&) = delete;
    ~FileWatch() { Stop(); }

    // What became of the file since it was opened: None (unchanged), Shrunk
    // or Changed.
    OpenFailure Change() const noexcept {
        if (fd < 0) {
            return OpenFailure::Other;
        }
        struct stat now {};
        if (::fstat(fd, &now) != 0) {
            return OpenFailure::Changed;
        }
        if (now.st_size < opened.st_size) {
            return OpenFailure::Shrunk;
        }
        // A broken lease (or one being broken): a writer has opened it.
        if ((leased && ::fcntl(fd, F_GETLEASE) != F_RDLCK) || now.st_size != opened.st_size) {
            return OpenFailure::Changed;
        }
        // Without a lease, a rewrite shows only in the times. The change time
        // cannot be set back by any program, so a rewrite that keeps the
        // size and restores the modification time is seen too (at the price
        // of taking a rename or chmod for a change).
        const bool touched = now.st_mtim.tv_sec != opened.st_mtim.tv_sec ||
                             now.st_mtim.tv_nsec != opened.st_mtim.tv_nsec ||
                             now.st_ctim.tv_sec != opened.st_ctim.tv_sec ||
                             now.st_ctim.tv_nsec != opened.st_ctim.tv_nsec;
        return !leased && touched ? OpenFailure::Changed : OpenFailure::Other;
    }

    void Stop() noexcept {
        if (fd >= 0) {
            if (leased) {
                ::fcntl(fd, F_SETLEASE, F_UNLCK);
            }
            ::close(fd);
            fd = -1;
            leased = false;
        }
    }
};

struct MappedBytes final : TStringList::Bytes {
    mapped::Mapping mapping;
    FileWatch watch;

    explicit MappedBytes(mapped::Mapping m) : mapping(std::move(m)) {
        data = mapping.Data();
        size = mapping.Size();
    }
    bool Damaged() const noexcept override { return mapping.Damaged(); }
    OpenFailure Change() const noexcept override { return watch.Change(); }
    void Unhold() noexcept override { watch.Stop(); }
};

// Private memory for bytes that are not mapped: read from a descriptor or
// copied. Large buffers are mappings of their own (memory::Region), so that
// they can use transparent huge pages, grow in place without a copy, and go
// back to the system whole.
struct PrivateBytes final : TStringList::Bytes {
    static constexpr std::size_t kMapThreshold = std::size_t{1} << 20;

    memory::Region region{kMapThreshold};
    char* buffer = nullptr;
    std::size_t capacity = 0;

    explicit PrivateBytes(std::size_t cap) { Grow(std::max<std::size_t>(cap, 1)); }
    PrivateBytes(const PrivateBytes&) = delete;
    PrivateBytes& operator=(const PrivateBytes&) = delete;

    // Grows to `cap` bytes, keeping the `size` bytes read so far.
    void Grow(std::size_t cap) {
        if (cap <= capacity) {
            return;
        }
        region.Reserve(cap);
        buffer = region.data();
        capacity = cap;
        data = buffer;
    }
};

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

using RangeIndex = linescan::RangeIndex<memory::Vector<std::uint64_t>>;

} // namespace

TStringList::TStringList() = default;
TStringList::~TStringList() {
    Clear();
}
TStringList::TStringList(TStringList&& other) noexcept
    : bytes_(std::move(other.bytes_)), text_(other.text_), textEnd_(other.textEnd_),
      loaded_(other.loaded_), marks_(std::move(other.marks_)), pieces_(std::move(other.pieces_)),
      added_(std::move(other.added_)), addedBytes_(other.addedBytes_),
      name_(std::move(other.name_)), partial_(other.partial_), beingWritten_(other.beingWritten_),
      endedByNul_(other.endedByNul_) {
    other.text_ = nullptr;
    other.textEnd_ = 0;
    other.loaded_ = 0;
    other.addedBytes_ = 0;
}

TStringList& TStringList::operator=(TStringList&& other) noexcept {
    if (this != &other) {
        Clear();
        bytes_ = std::move(other.bytes_);
        text_ = other.text_;
        textEnd_ = other.textEnd_;
        loaded_ = other.loaded_;
        marks_ = std::move(other.marks_);
        pieces_ = std::move(other.pieces_);
        added_ = std::move(other.added_);
        addedBytes_ = other.addedBytes_;
        name_ = std::move(other.name_);
        partial_ = other.partial_;
        beingWritten_ = other.beingWritten_;
        endedByNul_ = other.endedByNul_;
        other.endedByNul_ = false;
        other.partial_ = false;
        other.beingWritten_ = false;
        other.text_ = nullptr;
        other.textEnd_ = 0;
        other.loaded_ = 0;
        other.addedBytes_ = 0;
    }
    return *this;
}

// The line that starts at `pos`, and in `next` where the following one
// starts (textEnd_ after the last).
std::string_view TStringList::LineAt(std::size_t pos, std::size_t* next) const noexcept {
    const char* end = text_ + textEnd_;
    const char* brk = scan::FindBreak(text_ + pos, end);
    if (brk == nullptr) {
        *next = textEnd_;
        return {text_ + pos, textEnd_ - pos};
    }
    std::size_t after = static_cast<std::size_t>(brk - text_) + 1;
    if (*brk == '\r' && after < textEnd_ && text_[after] == '\n') {
        ++after;
    }
    *next = after;
    return {text_ + pos, static_cast<std::size_t>(brk - (text_ + pos))};
}

// The offset where loaded line `index` (0..loaded_-1) starts.
std::size_t TStringList::StartOf(std::int64_t index) const noexcept {
    // The last piece whose first line is not after `index`.
    const auto piece =
        std::upper_bound(pieces_.begin(), pieces_.end(), index,
                         [](std::int64_t i, const Piece& p) { return i < p.firstLine; }) -
        1;
    const std::int64_t within = index - piece->firstLine;
    std::size_t pos = marks_[piece->firstMark + static_cast<std::size_t>(within / kStride)];
    for (std::int64_t k = within % kStride; k > 0; --k) {
        LineAt(pos, &pos);
    }
    return pos;
}

std::string_view TStringList::LoadedBytes(std::int64_t from, std::int64_t to) const {
    if (from < 0 || from > to || to > loaded_) {
        throw EStringListError(from < 0 || from > loaded_ ? from : to);
    }
    if (from == to) {
        return {};
    }
    const std::size_t begin = StartOf(from);
    const std::size_t end = to < loaded_ ? StartOf(to) : textEnd_;
    return {text_ + begin, end - begin};
}

std::string_view TStringList::BytesFrom(std::int64_t line) const {
    if (line < 0 || line > loaded_) {
        throw EStringListError(line);
    }
    const std::size_t begin = line < loaded_ ? StartOf(line) : textEnd_;
    const std::size_t end = partial_ ? bytes_->size : textEnd_;
    return {text_ + begin, end - begin};
}

std::string_view TStringList::operator[](std::int64_t index) const {
    if (index < 0 || index >= Count()) {
        throw EStringListError(index);
    }
    if (index >= loaded_) {
        return added_[static_cast<std::size_t>(index - loaded_)];
    }
    std::size_t next = 0;
    return LineAt(StartOf(index), &next);
}

TStringList::Cursor TStringList::LinesFrom(std::int64_t index) const {
    if (index < 0 || index > Count()) {
        throw EStringListError(index);
    }
    Cursor cursor;
    cursor.list_ = this;
    cursor.index_ = index;
    cursor.pos_ = index < loaded_ ? StartOf(index) : textEnd_;
    return cursor;
}

bool TStringList::Cursor::Next(std::string_view& line) noexcept {
    if (index_ < list_->loaded_) {
        line = list_->LineAt(pos_, &pos_);
        ++index_;
        return true;
    }
    const auto added = static_cast<std::size_t>(index_ - list_->loaded_);
    if (added < list_->added_.size()) {
        line = list_->added_[added];
        ++index_;
        return true;
    }
    return false;
}

void TStringList::Add(std::string_view text) {
    memory::Draw(text.size());
    try {
        added_.emplace_back(text);
    } catch (...) {
        memory::Give(text.size());
        throw;
    }
    addedBytes_ += text.size();
}

void TStringList::Clear() noexcept {
    pieces_.clear();
    memory::Vector<std::uint64_t>().swap(marks_);
    bytes_.reset();
    text_ = nullptr;
    textEnd_ = 0;
    loaded_ = 0;
    partial_ = false;
    beingWritten_ = false;
    endedByNul_ = false;
    added_.clear();
    added_.shrink_to_fit();
    memory::Give(addedBytes_);
    addedBytes_ = 0;
}

std::int64_t TStringList::IndexOf(std::string_view name) const noexcept {
    Cursor cursor = LinesFrom(0);
    std::string_view entry;
    while (cursor.Next(entry)) {
        if (EqualIgnoringAsciiCase(entry, name)) {
            return cursor.Index() - 1;
        }
    }
    return -1;
}

void TStringList::ThrowIfDamaged() const {
    if (bytes_ != nullptr && bytes_->Damaged()) {
        throw EFOpenError(name_, OpenFailure::Shrunk);
    }
    if (bytes_ != nullptr) {
        if (const OpenFailure change = bytes_->Change(); change != OpenFailure::Other) {
            throw EFOpenError(name_, change);
        }
    }
}

void TStringList::Unhold() noexcept {
    if (bytes_ != nullptr) {
        bytes_->Unhold();
    }
}

// Indexes `bytes` and makes them the list's content; the list is unchanged
// when this fails.
void TStringList::Adopt(std::unique_ptr<Bytes> bytes, std::string name) {
    const char* data = bytes->data;
    const std::size_t size = bytes->size;

    // Large texts are indexed in pieces, one per core; each piece finds the
    // lines that begin in it and where its first NUL is.
    const unsigned workers = size == 0 ? 1 : parallel::Workers(size, std::size_t{32} << 20);
    std::vector<RangeIndex> ranges(workers);
    const std::size_t step = size / workers;
    parallel::For(workers, [&](unsigned k) {
        const std::size_t from = k * step;
        const std::size_t to = k + 1 == workers ? size : from + step;
        ranges[k].marks.reserve(static_cast<std::size_t>((to - from) / 64 / kStride) + 2);
        linescan::IndexRange(data, from, to, size, kStride, ranges[k]);
    });

    // The text ends at the first NUL; pieces after it add nothing, and a line
    // start at the very end of the text begins no line.
    std::size_t end = size;
    unsigned used = workers;
    bool endedByNul = false;
    for (unsigned k = 0; k < workers; ++k) {
        if (ranges[k].nul != SIZE_MAX) {
            end = ranges[k].nul;
            used = k + 1;
            endedByNul = true;
            break;
        }
    }
    for (unsigned k = used; k-- > 0;) {
        RangeIndex& r = ranges[k];
        if (r.lines > 0 && r.lastStart >= end) {
            if ((r.lines - 1) % kStride == 0) {
                r.marks.pop_back();
            }
            --r.lines;
        }
        if (r.lines > 0) {
            break;
        }
    }

    TStringList fresh;
    std::size_t markCount = 0;
    for (unsigned k = 0; k < used; ++k) {
        markCount += ranges[k].marks.size();
    }
    fresh.marks_.reserve(markCount);
    fresh.pieces_.reserve(used);
    for (unsigned k = 0; k < used; ++k) {
        RangeIndex& r = ranges[k];
        if (r.lines == 0) {
            continue;
        }
        fresh.pieces_.push_back(Piece{fresh.loaded_, fresh.marks_.size()});
        fresh.marks_.insert(fresh.marks_.end(), r.marks.begin(), r.marks.end());
        fresh.loaded_ += r.lines;
        memory::Vector<std::uint64_t>().swap(r.marks);
    }
    fresh.text_ = data;
    fresh.textEnd_ = end;
    fresh.name_ = std::move(name);
    fresh.endedByNul_ = endedByNul;
    fresh.beingWritten_ = bytes->beingWritten;
    fresh.bytes_ = std::move(bytes);
    *this = std::move(fresh);
}

// Indexes the lines of `bytes` one after another up to the first for which
// `isLast` is true; the bytes after it are never touched.
void TStringList::AdoptHead(std::unique_ptr<Bytes> bytes, std::string name,
                            const std::function<bool(std::string_view)>& isLast,
                            TProgress* progress) {
    const char* data = bytes->data;
    const std::size_t size = bytes->size;
    TStringList fresh;
    std::size_t pos = 0;
    std::size_t end = 0;
    std::size_t reported = 0;
    if (progress != nullptr) {
        progress->Restart(size);
    }
    while (pos < size) {
        if (progress != nullptr && (fresh.loaded_ & 0xFFFF) == 0 && pos > reported) {
            progress->Add(pos - reported);
            reported = pos;
            progress->ThrowIfCancelled();
        }
        const char* hit = scan::FindBreakOrNul(data + pos, data + size);
        if (hit != nullptr && *hit == '\0') {
            end = static_cast<std::size_t>(hit - data);
            fresh.endedByNul_ = true;
            if (end > pos) {
                if (fresh.loaded_ % kStride == 0) {
                    fresh.marks_.push_back(pos);
                }
                ++fresh.loaded_;
            }
            break;
        }
        if (fresh.loaded_ % kStride == 0) {
            fresh.marks_.push_back(pos);
        }
        ++fresh.loaded_;
        if (hit == nullptr) {
            end = size;
            break;
        }
        std::size_t next = static_cast<std::size_t>(hit - data) + 1;
        if (*hit == '\r' && next < size && data[next] == '\n') {
            ++next;
        }
        end = next;
        if (isLast(std::string_view(data + pos, static_cast<std::size_t>(hit - (data + pos))))) {
            fresh.partial_ = next < size;
            break;
        }
        pos = next;
    }
    if (fresh.loaded_ > 0) {
        fresh.pieces_.push_back(Piece{0, 0});
    }
    fresh.text_ = data;
    fresh.textEnd_ = end;
    fresh.name_ = std::move(name);
    fresh.beingWritten_ = bytes->beingWritten;
    fresh.bytes_ = std::move(bytes);
    *this = std::move(fresh);
}

void TStringList::SetHead(std::string_view bytes,
                          const std::function<bool(std::string_view)>& isLast, std::string name) {
    auto buffer = std::make_unique<PrivateBytes>(bytes.size());
    if (!bytes.empty()) {
        std::memcpy(buffer->buffer, bytes.data(), bytes.size());
    }
    buffer->size = bytes.size();
    AdoptHead(std::move(buffer), std::move(name), isLast, nullptr);
}

void TStringList::SetText(std::string_view bytes) {
    auto buffer = std::make_unique<PrivateBytes>(bytes.size());
    if (!bytes.empty()) {
        std::memcpy(buffer->buffer, bytes.data(), bytes.size());
    }
    buffer->size = bytes.size();
    Adopt(std::move(buffer), {});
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

namespace {

// Decoded bytes go into a private buffer that grows in place and draws from
// the memory budget, so a decompression bomb fails like exhausted memory.
// Nothing after the first NUL is text, so the bytes after it are decoded (a
// stream that does not decode still fails) but not kept: a stream of zeros
// needs no memory however long it is.
//
// With a progress, it hears how far the decoder has read and stops it when
// the progress is cancelled (ECancelled): at the decoder's first report of
// its input after a piece of output, or, where the decoder gives none, at its
// next call for room. It then gives room in steps, so that those calls come
// every few megabytes of output.
class BufferSink final : public decompress::Sink {
public:
    explicit BufferSink(std::size_t compressed, TProgress* progress = nullptr)
        : compressed_(compressed), progress_(progress),
          buffer_(std::make_unique<PrivateBytes>(std::size_t{1} << 20)) {
        if (progress_ != nullptr) {
            progress_->Restart(compressed);
        }
    }

    char* Room(std::size_t atLeast, std::size_t& got) override {
        if (progress_ != nullptr && unreported_) {
            progress_->ThrowIfCancelled();
        }
        if (ended_) {
            if (scratch_ == nullptr || scratch_->capacity < atLeast) {
                scratch_.reset();
                scratch_ = std::make_unique<PrivateBytes>(std::max(atLeast, std::size_t{1} << 20));
            }
            got = scratch_->capacity;
            if (progress_ != nullptr) {
                got = std::min(got, std::max(atLeast, kStep));
            }
            return scratch_->buffer;
        }
        if (buffer_->capacity - buffer_->size < atLeast) {
            std::size_t cap = buffer_->capacity;
            while (cap - buffer_->size < atLeast) {
                cap = cap > SIZE_MAX / 2 ? SIZE_MAX : cap * 2;
            }
            buffer_->Grow(cap);
        }
        got = buffer_->capacity - buffer_->size;
        if (progress_ != nullptr) {
            got = std::min(got, std::max(atLeast, kStep));
        }
        return buffer_->buffer + buffer_->size;
    }
    void Commit(std::size_t written) override {
        unreported_ = true;
        if (ended_) {
            return;
        }
        const char* fresh = buffer_->buffer + buffer_->size;
        const void* nul = std::memchr(fresh, '\0', written);
        if (nul == nullptr) {
            buffer_->size += written;
            return;
        }
        buffer_->size += static_cast<std::size_t>(static_cast<const char*>(nul) - fresh) + 1;
        ended_ = true;
    }
    void Read(std::size_t consumed) override {
        unreported_ = false;
        if (progress_ == nullptr) {
            return;
        }
        if (consumed > reported_) {
            progress_->Add(consumed - reported_);
            reported_ = consumed;
        }
        progress_->ThrowIfCancelled();
    }
    // A hint from the stream itself: believed up to a bound, as a lying
    // header must not reserve more than the input could plausibly hold, and
    // only where the budget has room for it (the bytes may yet end sooner).
    void Expect(std::size_t bytes) override {
        const std::size_t bound = compressed_ > SIZE_MAX / 64 ? SIZE_MAX : compressed_ * 64;
        const std::size_t want = std::min(bytes, bound);
        if (want > buffer_->capacity) {
            try {
                buffer_->Grow(want);
            } catch (const std::bad_alloc&) {
            }
        }
    }
    std::unique_ptr<PrivateBytes> Take() { return std::move(buffer_); }

private:
    static constexpr std::size_t kStep = std::size_t{4} << 20;

    std::size_t compressed_;
    TProgress* progress_;
    std::size_t reported_ = 0; // input bytes told to the progress
    bool unreported_ = false;  // output committed since the last Read
    std::unique_ptr<PrivateBytes> buffer_;
    std::unique_ptr<PrivateBytes> scratch_; // takes what follows the NUL
    bool ended_ = false;                    // a NUL has been kept
};

} // namespace

// The bytes of a compressed log decoded, told apart by their first bytes;
// any other bytes as they are.
std::unique_ptr<TStringList::Bytes>
TStringList::Decoded(std::unique_ptr<Bytes> bytes, const std::string& name, TProgress* progress) {
    const std::string_view all(bytes->data, bytes->size);
    const decompress::Format format = decompress::Detect(all.substr(0, 8));
    if (format == decompress::Format::None) {
        return bytes;
    }
    BufferSink sink(all.size(), progress);
    try {
        decompress::Decode(format, all, sink, parallel::Workers(all.size(), std::size_t{8} << 20));
    } catch (const decompress::DecodeError& e) {
        if (bytes->Damaged()) {
            throw EFOpenError(name, OpenFailure::Shrunk);
        }
        throw EFOpenError(name, OpenFailure::Corrupt, 0, e.what());
    }
    if (bytes->Damaged()) {
        throw EFOpenError(name, OpenFailure::Shrunk);
    }
    if (const OpenFailure change = bytes->Change(); change != OpenFailure::Other) {
        throw EFOpenError(name, change);
    }
    return sink.Take();
}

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
    TStringList fresh;
    fresh.AdoptHead(Open(fileName, progress), fileName, isLast, progress);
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

// The decoder's side of a stream: a sink that fills chunks of private memory
// one after another and hands each full one to the reader, with at most
// kChunks of them in existence, so the decoder waits while the reader is
// behind and memory stays a few chunks whatever the log's size.
struct TDecodeStream::State final : decompress::Sink {
    static constexpr std::size_t kChunk = std::size_t{8} << 20;
    static constexpr std::size_t kChunks = 3;

    // Thrown inside the decoder when the reader has gone: unwinds the
    // decoder, which frees its state on the way out.
    struct Stopped {};

    std::unique_ptr<TStringList::Bytes> compressed;
    decompress::Format format = decompress::Format::None;
    std::string name;
    int fd = -1; // the descriptor read, when the bytes come from one

    std::mutex lock;
    std::condition_variable changed;
    std::deque<std::unique_ptr<PrivateBytes>> full; // decoded, not yet read
    std::vector<std::unique_ptr<PrivateBytes>> spare;
    std::size_t chunks = 0; // in existence
    bool ended = false;     // the decoder has finished, one way or another
    bool stop = false;      // the reader has gone
    std::exception_ptr failure;

    std::unique_ptr<PrivateBytes> filling; // the decoder's own
    std::unique_ptr<PrivateBytes> reading; // the reader's own
    std::size_t read = 0;                  // how much of it the reader has had
    std::thread thread;

    char* Room(std::size_t atLeast, std::size_t& got) override {
        if (filling == nullptr || filling->capacity - filling->size < atLeast) {
            if (filling != nullptr && filling->size > 0) {
                Hand(std::move(filling));
            }
            filling = Take(atLeast, std::move(filling));
        }
        got = filling->capacity - filling->size;
        return filling->buffer + filling->size;
    }
    void Commit(std::size_t written) override { filling->size += written; }

    void Hand(std::unique_ptr<PrivateBytes> chunk) {
        const std::lock_guard<std::mutex> hold(lock);
        full.push_back(std::move(chunk));
        changed.notify_all();
    }

    // An empty chunk of at least `atLeast` bytes: `own` when there is one,
    // else a spare, else a new one while there are fewer than kChunks; else
    // waits for the reader to give one back.
    std::unique_ptr<PrivateBytes> Take(std::size_t atLeast, std::unique_ptr<PrivateBytes> own) {
        if (own == nullptr) {
            std::unique_lock<std::mutex> hold(lock);
            changed.wait(hold, [&] { return stop || !spare.empty() || chunks < kChunks; });
            if (stop) {
                throw Stopped{};
            }
            if (!spare.empty()) {
                own = std::move(spare.back());
                spare.pop_back();
            } else {
                ++chunks;
                hold.unlock();
                try {
                    own = std::make_unique<PrivateBytes>(std::max(kChunk, atLeast));
                } catch (...) {
                    const std::lock_guard<std::mutex> again(lock);
                    --chunks;
                    throw;
                }
            }
        }
        own->size = 0;
        if (own->capacity < atLeast) {
            own->Grow(atLeast);
        }
        return own;
    }

    // Reads what `fd` gives into the chunks, as it comes; a compressed
    // stream is read whole first, into `compressed`, and then decoded.
    void ReadDescriptor() {
        constexpr std::size_t kRead = std::size_t{1} << 20;
        // A pipe of 1 MiB instead of 64 KiB, where the system allows it:
        // the writer and this reader then take turns 16 times less often.
        ::fcntl(fd, F_SETPIPE_SZ, static_cast<int>(kRead));
        // The first bytes, up to 8, tell whether the input is compressed.
        std::size_t got = 0;
        char* room = Room(kRead, got);
        std::size_t have = 0;
        bool end = false;
        while (have < 8 && !end) {
            const std::size_t n = ReadSome(room + have, got - have);
            end = n == 0;
            have += n;
        }
        Commit(have);
        format = decompress::Detect({filling->buffer, std::min<std::size_t>(have, 8)});
        if (format != decompress::Format::None) {
            // A compressed stream is decoded once it is all there.
            auto bytes = std::make_unique<PrivateBytes>(std::max(kChunk, have * 2));
            std::memcpy(bytes->buffer, filling->buffer, have);
            bytes->size = have;
            filling->size = 0;
            compressed = std::move(bytes);
            if (!end) {
                ReadRest();
            }
            return;
        }
        // Plain input is read to its first NUL only, which ends the text:
        // /dev/zero has no end.
        if (std::memchr(filling->buffer, '\0', have) != nullptr) {
            return;
        }
        while (!end) {
            room = Room(kRead, got);
            const std::size_t n = ReadSome(room, got);
            end = n == 0;
            const void* nul = std::memchr(room, '\0', n);
            if (nul != nullptr) {
                Commit(static_cast<std::size_t>(static_cast<const char*>(nul) - room) + 1);
                return;
            }
            Commit(n);
        }
    }

    // Reads the rest of a compressed input into `compressed`.
    void ReadRest() {
        auto& bytes = static_cast<PrivateBytes&>(*compressed);
        for (;;) {
            if (bytes.size == bytes.capacity) {
                bytes.Grow(bytes.capacity * 2);
            }
            const std::size_t n = ReadSome(bytes.buffer + bytes.size, bytes.capacity - bytes.size);
            if (n == 0) {
                return;
            }
            bytes.size += n;
        }
    }

    // One read of at most `most` bytes; 0 at the end. Waits for input in
    // short steps, so that a reader that has gone is noticed even while a
    // pipe stays silent.
    std::size_t ReadSome(char* into, std::size_t most) {
        for (;;) {
            pollfd p{fd, POLLIN, 0};
            const int ready = ::poll(&p, 1, 100);
            {
                const std::lock_guard<std::mutex> hold(lock);
                if (stop) {
                    throw Stopped{};
                }
            }
            if (ready == 0 || (ready < 0 && errno == EINTR)) {
                continue;
            }
            const ssize_t n = ::read(fd, into, most);
            if (n >= 0) {
                return static_cast<std::size_t>(n);
            }
            if (errno == EINTR || errno == EAGAIN) {
                continue;
            }
            throw EFOpenError(name, OpenFailure::ReadError, errno);
        }
    }

    void Run(unsigned threads) {
        std::exception_ptr failed;
        try {
            if (fd >= 0) {
                ReadDescriptor();
                if (compressed != nullptr) {
                    threads = parallel::Workers(compressed->size, std::size_t{8} << 20);
                }
            }
            if (compressed != nullptr) {
                const std::string_view all(compressed->data, compressed->size);
                decompress::Decode(format, all, *this, threads);
            }
            if (filling != nullptr && filling->size > 0) {
                Hand(std::move(filling));
            }
            if (compressed != nullptr && compressed->Damaged()) {
                failed = std::make_exception_ptr(EFOpenError(name, OpenFailure::Shrunk));
            } else if (compressed != nullptr && compressed->Change() != OpenFailure::Other) {
                failed = std::make_exception_ptr(EFOpenError(name, compressed->Change()));
            }
            if (compressed != nullptr) {
                compressed->Unhold();
            }
        } catch (const Stopped&) {
        } catch (const decompress::DecodeError& e) {
            failed = std::make_exception_ptr(
                compressed->Damaged() ? EFOpenError(name, OpenFailure::Shrunk)
                                      : EFOpenError(name, OpenFailure::Corrupt, 0, e.what()));
        } catch (...) {
            failed = std::current_exception();
        }
        filling.reset();
        const std::lock_guard<std::mutex> hold(lock);
        failure = failed;
        ended = true;
        changed.notify_all();
    }
};

TDecodeStream::TDecodeStream(std::unique_ptr<State> state) : state_(std::move(state)) {}

std::unique_ptr<TDecodeStream>
TDecodeStream::Open(const std::string& fileName, TStringList& plain,
                    const std::function<bool(std::string_view)>& isLast) {
    std::unique_ptr<TStringList::Bytes> raw = TStringList::OpenRaw(fileName);
    const std::string_view all(raw->data, raw->size);
    const decompress::Format format = decompress::Detect(all.substr(0, 8));
    if (format == decompress::Format::None) {
        TStringList fresh;
        fresh.AdoptHead(std::move(raw), fileName, isLast, nullptr);
        fresh.ThrowIfDamaged();
        plain = std::move(fresh);
        return nullptr;
    }
    auto state = std::make_unique<State>();
    state->compressed = std::move(raw);
    state->format = format;
    state->name = fileName;
    const unsigned threads = parallel::Workers(all.size(), std::size_t{8} << 20);
    State* s = state.get();
    state->thread = std::thread([s, threads] { s->Run(threads); });
    return std::unique_ptr<TDecodeStream>(new TDecodeStream(std::move(state)));
}

std::unique_ptr<TDecodeStream> TDecodeStream::Read(int fd, const std::string& name) {
    auto state = std::make_unique<State>();
    state->fd = fd;
    state->name = name;
    State* s = state.get();
    state->thread = std::thread([s] { s->Run(1); });
    return std::unique_ptr<TDecodeStream>(new TDecodeStream(std::move(state)));
}

TDecodeStream::~TDecodeStream() {
    {
        const std::lock_guard<std::mutex> hold(state_->lock);
        state_->stop = true;
        state_->changed.notify_all();
    }
    state_->thread.join();
}

namespace {

std::atomic<std::size_t> splitMost{0};

} // namespace

void TDecodeStream::SplitChunks(std::size_t most) noexcept {
    splitMost.store(most, std::memory_order_relaxed);
}

std::string_view TDecodeStream::Next() {
    State& s = *state_;
    const std::size_t most = splitMost.load(std::memory_order_relaxed);
    const auto slice = [&]() -> std::string_view {
        const std::size_t n = std::min(s.reading->size - s.read, most > 0 ? most : SIZE_MAX);
        const std::string_view bytes(s.reading->buffer + s.read, n);
        s.read += n;
        return bytes;
    };
    if (s.reading != nullptr && s.read < s.reading->size) {
        return slice();
    }
    std::unique_lock<std::mutex> hold(s.lock);
    if (s.reading != nullptr) {
        s.spare.push_back(std::move(s.reading));
        s.changed.notify_all();
    }
    s.changed.wait(hold, [&] { return s.ended || !s.full.empty(); });
    if (!s.full.empty()) {
        s.reading = std::move(s.full.front());
        s.full.pop_front();
        s.read = 0;
        return slice();
    }
    if (s.failure) {
        std::rethrow_exception(s.failure);
    }
    return {};
}

void TDecodeStream::Drain() {
    while (!Next().empty()) {
    }
}

void TStringList::AcceptFilesBeingWritten(bool accept) noexcept {
    acceptBeingWritten.store(accept);
}

void TStringList::UseReadLeases(bool use) noexcept {
    useLeases.store(use);
}

} // namespace varnoki
