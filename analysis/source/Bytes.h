// SPDX-License-Identifier: MIT
// The holders of a loaded log's bytes (a watched mapping or private memory),
// shared by the line list, the readers and the decoders; private to source/.
#pragma once

#include "source/MappedFile.h"
#include "source/Memory.h"
#include "source/StringList.h"

#include <algorithm>
#include <cstddef>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace varnoki {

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

} // namespace varnoki
