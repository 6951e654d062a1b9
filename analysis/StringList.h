// SPDX-License-Identifier: MIT
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace varnoki {

// An indexed read outside 0..Count()-1. The message is the one the user's
// platform shows for it: "リストのインデックスが範囲を超えています (<index>)".
class EStringListError : public std::out_of_range {
public:
    explicit EStringListError(std::int64_t index);
    std::int64_t Index() const noexcept { return index_; }

private:
    std::int64_t index_;
};

// Why a file could not be read.
enum class OpenFailure {
    Missing,          // no such file
    NotRegular,       // a directory, FIFO, device or socket
    PermissionDenied, // not readable by this user
    HeldForWriting,   // another process holds it open for writing
    ReadError,        // the system failed a read after the open
    Corrupt,          // a compressed stream that does not decode
    Other,            // any other refusal of the system
};

// A file that cannot be opened for reading: missing, not a regular file,
// unreadable, or held open for writing by another process.
// Message: "ファイル <name> は開けません". Cause() and Reason() say why, for
// the command line; the window shows nothing.
class EFOpenError : public std::runtime_error {
public:
    explicit EFOpenError(const std::string& fileName, OpenFailure cause = OpenFailure::Other,
                         int error = 0);
    OpenFailure Cause() const noexcept { return cause_; }
    // The errno the system gave, or 0.
    int Error() const noexcept { return error_; }
    // The cause in words: "no such file", "held open for writing by another
    // program", "read error: Input/output error", ...
    std::string Reason() const;

private:
    OpenFailure cause_;
    int error_;
};

// True when `name` denotes an existing regular file (after following
// symlinks). Directories, FIFOs, devices and sockets do not count.
bool FileExists(const std::string& name) noexcept;

// An ordered list of byte strings. A list loaded from a file keeps the whole
// file in one buffer and its lines as offsets into it, so a multi-gigabyte log
// costs its size plus 8 bytes a line. Appended texts are held separately.
// Views returned by operator[] stay valid until the list is cleared or
// reloaded.
class TStringList {
public:
    TStringList();
    ~TStringList();
    TStringList(const TStringList&) = delete;
    TStringList& operator=(const TStringList&) = delete;
    TStringList(TStringList&&) noexcept;
    TStringList& operator=(TStringList&&) noexcept;

    std::int64_t Count() const noexcept;

    // The text at `index`; throws EStringListError outside 0..Count()-1.
    std::string_view operator[](std::int64_t index) const;
    std::string_view Get(std::int64_t index) const { return (*this)[index]; }

    void Add(std::string_view text);
    void Clear() noexcept;

    // Position of the first entry equal to `name` with letter case ignored
    // (ASCII letters; other bytes compare exactly), or -1.
    std::int64_t IndexOf(std::string_view name) const noexcept;

    // Replaces the content with the lines of `bytes`: CR LF, CR and LF each
    // end a line, a final break adds no empty line, a NUL ends the text.
    void SetText(std::string_view bytes);

    // Reads the file whole and replaces the content with its lines, as
    // SetText does. Throws EFOpenError when the name is not a regular file,
    // cannot be opened for reading, or is held open for writing by another
    // process (where the system can tell); std::bad_alloc when the file does
    // not fit in memory. The list is unchanged when loading fails.
    void LoadFromFile(const std::string& fileName);

    // Reads `fd` (a pipe, a terminal, any descriptor) to its end and
    // replaces the content with its lines. `name` only names it in
    // failures. The descriptor stays open.
    void LoadFromDescriptor(int fd, const std::string& name);

private:
    struct Buffer;
    void IndexLines(const char* data, std::size_t size);

    std::unique_ptr<Buffer> buffer_;    // the loaded bytes, or null
    std::vector<std::uint64_t> starts_; // loaded line i spans starts_[i]..starts_[i+1]
    std::uint64_t textEnd_ = 0;         // end of the text (first NUL or end of data)
    std::vector<std::string> added_;    // texts appended after loading
};

} // namespace varnoki
