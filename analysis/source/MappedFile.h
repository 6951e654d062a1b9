// SPDX-License-Identifier: MIT
// Read-only mappings of log files that survive the file being cut short.
//
// Reading a page of a mapping that lies past the end of a file another
// program has truncated raises SIGBUS, which would end the process. Every
// Mapping registers its address range with a process-wide SIGBUS handler;
// a fault inside a registered range maps zero pages over the rest of that
// range, marks the mapping damaged and lets the read go on. Whoever read the
// mapping then asks Damaged() and fails that load. Faults outside every
// registered range go on to whatever handled SIGBUS before.
#pragma once

#include <cstddef>
#include <optional>

namespace varnoki::mapped {

class Mapping {
public:
    // Maps the first `size` bytes (size > 0) of the open file `fd`, or
    // nothing where the system cannot map it (no mmap on that file system,
    // no address space left, every guard slot taken).
    static std::optional<Mapping> Map(int fd, std::size_t size) noexcept;

    Mapping(Mapping&& other) noexcept;
    Mapping& operator=(Mapping&& other) noexcept;
    Mapping(const Mapping&) = delete;
    Mapping& operator=(const Mapping&) = delete;
    ~Mapping();

    const char* Data() const noexcept { return data_; }
    std::size_t Size() const noexcept { return size_; }
    // True once a read of the mapping hit a part the file no longer has.
    bool Damaged() const noexcept;

private:
    Mapping(const char* data, std::size_t size, std::size_t length, int slot) noexcept
        : data_(data), size_(size), length_(length), slot_(slot) {}
    void Release() noexcept;

    const char* data_ = nullptr;
    std::size_t size_ = 0;
    std::size_t length_ = 0; // the mapped length, whole pages
    int slot_ = -1;          // the guard slot, or -1 once released
};

} // namespace varnoki::mapped
