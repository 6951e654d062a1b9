// SPDX-License-Identifier: MIT
#pragma once

#include "source/Memory.h"
#include "Progress.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace varnoki {

class TLogSource;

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
    Shrunk,           // the file was cut short while it was read
    Corrupt,          // a compressed stream that does not decode
    Changed,          // another program wrote to the file after it was opened
    Other,            // any other refusal of the system
};

// A file that cannot be opened for reading: missing, not a regular file,
// unreadable, or held open for writing by another process.
// Message: "ファイル <name> は開けません". Cause() and Reason() say why, for
// the command line; the window shows nothing.
class EFOpenError : public std::runtime_error {
public:
    explicit EFOpenError(const std::string& fileName, OpenFailure cause = OpenFailure::Other,
                         int error = 0, std::string detail = {});
    OpenFailure Cause() const noexcept { return cause_; }
    // The errno the system gave, or 0.
    int Error() const noexcept { return error_; }
    // The cause in words: "no such file", "held open for writing by another
    // program", "read error: Input/output error", ...
    std::string Reason() const;

private:
    OpenFailure cause_;
    int error_;
    std::string detail_; // what the decoder said of a corrupt stream
};

// True when `name` denotes an existing regular file (after following
// symlinks). Directories, FIFOs, devices and sockets do not count.
bool FileExists(const std::string& name) noexcept;

// An ordered list of byte strings.
//
// A list loaded from a file views the file's bytes where they lie: a
// read-only mapping of the file (or a private buffer where the file cannot be
// mapped or comes from a pipe), with no copy per line. Its line index is
// sparse, one offset every kStride lines, so even a file of empty lines costs
// a small fraction of its size; Cursor walks the lines in order at scanning
// speed, operator[] finds any line by a short scan from the offset before it.
// Texts appended with Add are held separately, after the loaded lines.
//
// The file is read as it was when it was opened: nothing past the size it had
// then. Should another program cut the mapped file short while it is read,
// the lost range reads as zero bytes instead of killing the process, and
// ThrowIfDamaged reports it; a pass over the lines calls it when done.
//
// Views returned by operator[] and Cursor stay valid until the list is
// cleared, reloaded or destroyed. The loaded bytes, the index and appended
// texts draw from the memory budget.
class TStringList {
public:
    static constexpr std::int64_t kStride = 128;

    TStringList();
    ~TStringList();
    TStringList(const TStringList&) = delete;
    TStringList& operator=(const TStringList&) = delete;
    TStringList(TStringList&&) noexcept;
    TStringList& operator=(TStringList&&) noexcept;

    std::int64_t Count() const noexcept {
        return loaded_ + static_cast<std::int64_t>(added_.size());
    }

    // The text at `index`; throws EStringListError outside 0..Count()-1.
    std::string_view operator[](std::int64_t index) const;

    void Add(std::string_view text);
    void Clear() noexcept;
    // Clears the list as Clear does, but a mapping of a large file is
    // unmapped on a thread of its own, which `aside` is made to hold (after
    // joining the one it held): taking down the pages of gigabytes takes a
    // while, which the caller can spend on the next file or on the report.
    // The caller joins `aside` before the program ends.
    void ClearAside(std::thread& aside) noexcept;

    // Position of the first entry equal to `name` with letter case ignored
    // (ASCII letters; other bytes compare exactly), or -1.
    std::int64_t IndexOf(std::string_view name) const noexcept;

    // Replaces the content with the lines of `bytes` (copied): CR LF, CR and
    // LF each end a line, a final break adds no empty line, a NUL ends the
    // text.
    void SetText(std::string_view bytes);

    // Reads the file and replaces the content with its lines, as SetText
    // does. A file compressed with gzip, bzip2, xz or zstd (told by its
    // first bytes) is decoded first; a stream that does not decode throws
    // EFOpenError (OpenFailure::Corrupt). Throws EFOpenError when the name is not a regular file,
    // cannot be opened for reading, or is held open for writing by another process (where the
    // system can tell); std::bad_alloc when what the file needs does not fit in memory. The list is
    // unchanged when loading fails.
    void LoadFromFile(const std::string& fileName);

    // The same, but only as far as needed: lines up to and including the
    // first one for which `isLast` is true (all lines when none is). Of a
    // mapped file, only the pages of those lines are read.
    // `progress`, when given, hears how far the walk has come and may stop
    // it (ECancelled).
    void LoadFromFile(const std::string& fileName,
                      const std::function<bool(std::string_view)>& isLast,
                      TProgress* progress = nullptr);

    // The same for the log of `source`, which holds it whole
    // (source.Whole()): the list takes its bytes and views them where they
    // lie. Throws std::logic_error for a source that holds no whole log.
    void LoadHead(TLogSource& source, const std::function<bool(std::string_view)>& isLast,
                  TProgress* progress = nullptr);

    // Replaces the content with the lines of `bytes` (copied) that a
    // head-only LoadFromFile with `isLast` would load from a file of these
    // bytes; `name` names it in failures. For a log whose bytes come in
    // pieces: the start of the log, the rest still to come.
    void SetHead(std::string_view bytes, const std::function<bool(std::string_view)>& isLast,
                 std::string name);

    // Reads `fd` (a pipe, a terminal, any descriptor) to its end and
    // replaces the content with its lines. `name` only names it in
    // failures. The descriptor stays open.
    void LoadFromDescriptor(int fd, const std::string& name);

    // Throws EFOpenError (OpenFailure::Shrunk) when part of the loaded file
    // vanished while the list viewed it, and (OpenFailure::Changed) when
    // another program opened the mapped file for writing or changed it since
    // it was opened, so that what was read from it since the load cannot be
    // trusted: the bytes of a mapping are the file's as they are now, not as
    // they were at the load.
    void ThrowIfDamaged() const;

    // Stops watching the mapped file for writers: drops the read lease
    // (which makes a program that opens the file for writing wait for this
    // one, up to the system's lease-break time) and the descriptor. The
    // bytes stay readable; a later ThrowIfDamaged still tells a file cut
    // short, not one rewritten. Called once the lines are no longer counted.
    void Unhold() noexcept;

    // True when the file was held open for writing by another program when
    // it was opened and was opened all the same (see AcceptFilesBeingWritten).
    bool BeingWritten() const noexcept { return beingWritten_; }

    // True when a NUL byte ended the loaded text (nothing after it is read).
    bool EndedByNul() const noexcept { return endedByNul_; }

    // Process-wide: a regular file that another program holds open for
    // writing opens as it is at that moment instead of failing with
    // OpenFailure::HeldForWriting (for the command line, where today's log,
    // which the server appends to, is a usual input). Such a file is not
    // watched for changes; one cut short still fails.
    static void AcceptFilesBeingWritten(bool accept) noexcept;

    // For tests: whether files are watched with read leases (the default)
    // or by their size and times alone, as where the system grants none.
    static void UseReadLeases(bool use) noexcept;

    // Walks the lines from a given index on, in order.
    class Cursor {
    public:
        // The next line; false past the last one.
        bool Next(std::string_view& line) noexcept;
        // The index of the line that Next gives next.
        std::int64_t Index() const noexcept { return index_; }

    private:
        friend class TStringList;
        const TStringList* list_ = nullptr;
        std::int64_t index_ = 0;
        std::size_t pos_ = 0; // offset of that line while it is a loaded one
    };

    // A cursor at line `index` (0..Count(); Count() gives a cursor that is
    // at the end). Throws EStringListError outside that range.
    Cursor LinesFrom(std::int64_t index) const;

    // The lines loaded from a file or set as text, without the ones added
    // after; LoadedBytes(from, to) spans loaded lines [from, to) with their
    // breaks, for passes that cut lines themselves. Throws EStringListError
    // unless 0 <= from <= to <= LoadedCount().
    std::int64_t LoadedCount() const noexcept { return loaded_; }
    std::string_view LoadedBytes(std::int64_t from, std::int64_t to) const;

    // True when a head-only load stopped before the end: the loaded lines
    // are then only the first lines of the file.
    bool Partial() const noexcept { return partial_; }
    // The bytes from the start of loaded line `line` (0..LoadedCount()) to
    // the end of the text; for a partial list, to the end of the file's
    // bytes, which nothing has looked at, so they may hold a NUL that ends
    // the text. Throws EStringListError outside that range.
    std::string_view BytesFrom(std::int64_t line) const;

    struct Bytes; // the loaded bytes: a mapping or a private buffer

private:
    friend class TDecodeStream;
    friend class TLogSource;
    void Adopt(std::unique_ptr<Bytes> bytes, std::string name);
    void AdoptHead(std::unique_ptr<Bytes> bytes, std::string name,
                   const std::function<bool(std::string_view)>& isLast, TProgress* progress);
    // With `progress`, a compressed file's decoding reports the compressed
    // bytes read, of the file's size, and stops (ECancelled) when asked to.
    static std::unique_ptr<Bytes> Open(const std::string& fileName, TProgress* progress = nullptr);
    // The file's bytes as they lie on disk, compressed or not.
    static std::unique_ptr<Bytes> OpenRaw(const std::string& fileName);
    static std::unique_ptr<Bytes> Decoded(std::unique_ptr<Bytes> bytes, const std::string& name,
                                          TProgress* progress = nullptr);
    std::size_t StartOf(std::int64_t index) const noexcept;
    std::string_view LineAt(std::size_t pos, std::size_t* next) const noexcept;

    // One run of lines indexed together: line firstLine starts at
    // marks_[firstMark], and every kStride-th line after it at the next mark.
    struct Piece {
        std::int64_t firstLine;
        std::size_t firstMark;
    };

    std::unique_ptr<Bytes> bytes_;
    const char* text_ = nullptr; // the loaded text, up to its first NUL
    std::size_t textEnd_ = 0;
    std::int64_t loaded_ = 0; // loaded lines
    memory::Vector<std::uint64_t> marks_;
    std::vector<Piece> pieces_;
    std::vector<std::string> added_; // texts appended after loading
    std::size_t addedBytes_ = 0;     // drawn from the budget for added_
    std::string name_;               // the file's name, for failures
    bool partial_ = false;
    bool beingWritten_ = false;
    bool endedByNul_ = false;
};

// A compressed log file decoded on a thread of its own while the caller works
// through what is decoded so far. The decoded bytes come in chunks of a few
// megabytes, in order, and a chunk's memory is used again once the caller
// asks for the next one, so a log of any size needs only a few chunks of
// memory (drawn from the budget) and the decoding and whatever the caller
// does with the bytes run at the same time.
class TDecodeStream {
public:
    // Starts decoding the compressed bytes of the file `name` (as
    // TLogSource opens them).
    static std::unique_ptr<TDecodeStream> Decode(std::unique_ptr<TStringList::Bytes> compressed,
                                                 const std::string& name);

    // Reads `fd` (a pipe, a terminal, any descriptor) to its end on a thread
    // of its own, decoding what it reads when its first bytes are those of
    // a compressed stream (which is then read whole before it is decoded).
    // `name` names it in failures; a failed read is EFOpenError
    // (OpenFailure::ReadError). The descriptor stays open.
    static std::unique_ptr<TDecodeStream> Read(int fd, const std::string& name);

    // Stops the decoder if it is still running, and waits for it.
    ~TDecodeStream();
    TDecodeStream(const TDecodeStream&) = delete;
    TDecodeStream& operator=(const TDecodeStream&) = delete;

    // The next chunk of decoded bytes, valid until the next call; empty at
    // the end of the stream. There, throws what stopped the decoder, as
    // LoadFromFile would: EFOpenError (OpenFailure::Corrupt, or Shrunk when
    // the file was cut short meanwhile), or std::bad_alloc.
    std::string_view Next();

    // Reads the stream to its end, dropping what it gives, and throws as
    // Next does there.
    void Drain();

    // For tests: Next gives at most `most` bytes at a time (0: whole
    // chunks), so that every way a line can fall across chunks is tried.
    static void SplitChunks(std::size_t most) noexcept;

    struct State;

private:
    explicit TDecodeStream(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

} // namespace varnoki
