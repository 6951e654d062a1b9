// SPDX-License-Identifier: MIT
// The line list TStringList: a sparse index of the lines of bytes it holds.
#include "source/StringList.h"

#include "source/Bytes.h"
#include "scan/LineScan.h"
#include "Parallel.h"
#include "scan/Scan.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace varnoki {

namespace {

// Folds only A to Z, whatever the locale. Bytes of 0x80 and up compare exactly, so multi-byte text
// is never altered; the casts to unsigned char keep such bytes from turning negative.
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
    // Members would free themselves, but only Clear returns addedBytes_ to the memory budget.
    Clear();
}
TStringList::TStringList(TStringList&& other) noexcept
    : bytes_(std::move(other.bytes_)), text_(other.text_), textEnd_(other.textEnd_),
      loaded_(other.loaded_), marks_(std::move(other.marks_)), pieces_(std::move(other.pieces_)),
      added_(std::move(other.added_)), addedBytes_(other.addedBytes_),
      name_(std::move(other.name_)), partial_(other.partial_), beingWritten_(other.beingWritten_),
      endedByNul_(other.endedByNul_) {
    // text_ points into the bytes that bytes_ owns. Moving the pointer leaves those bytes where
    // they are, so the copied address stays good here and has to go from `other`, which no longer
    // owns them.
    other.text_ = nullptr;
    other.textEnd_ = 0;
    other.loaded_ = 0;
    // Left as it was, this count would be given back to the budget twice, once by each list.
    other.addedBytes_ = 0;
}

TStringList& TStringList::operator=(TStringList&& other) noexcept {
    if (this != &other) {
        // Has to come before the members are overwritten: it returns this list's own addedBytes_
        // to the budget while the count is still known.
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
    // No break is left, so the last line runs to the end of the text.
    if (brk == nullptr) {
        *next = textEnd_;
        return {text_ + pos, textEnd_ - pos};
    }
    std::size_t after = static_cast<std::size_t>(brk - text_) + 1;
    // CR LF is one break. In "ab\r\ncd" from 0 the break is at 2, `after` goes from 3 to 4, and
    // the line is the two bytes "ab". The bound check comes first so that a CR at the very end
    // reads nothing beyond the text.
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
        // Names `from` when it lies outside 0..loaded_ itself, otherwise `to`; for from 5 and to 3
        // in a list of 10 loaded lines the error carries 3.
        throw EStringListError(from < 0 || from > loaded_ ? from : to);
    }
    // Must come before StartOf, which needs an existing loaded line: an empty list has no piece to
    // search, and from == to == loaded_ names no line.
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
    // In a partial list textEnd_ lies just after the last loaded line, so the bytes still to be
    // looked at are reached only through the size of bytes_.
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
    // The offset matters only while loaded lines remain; from loaded_ on, Next picks added texts
    // by index alone.
    cursor.pos_ = index < loaded_ ? StartOf(index) : textEnd_;
    return cursor;
}

bool TStringList::Cursor::Next(std::string_view& line) noexcept {
    if (index_ < list_->loaded_) {
        // pos_ goes in by value and comes back as the start of the following line, so a walk scans
        // each line once and needs no marks.
        line = list_->LineAt(pos_, &pos_);
        ++index_;
        return true;
    }
    const auto added = static_cast<std::size_t>(index_ - list_->loaded_);
    // The size is read on each call, so a text added during the walk is still reached.
    if (added < list_->added_.size()) {
        line = list_->added_[added];
        ++index_;
        return true;
    }
    return false;
}

void TStringList::Add(std::string_view text) {
    // The budget is drawn on before the copy is made, and given back if the copy fails.
    // addedBytes_ grows only after both succeed, so it matches what Clear has to return.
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
    // Swapping with an empty vector releases the storage, which clear() alone would keep.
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

void TStringList::ClearAside(std::thread& aside) noexcept {
    constexpr std::size_t kAside = std::size_t{64} << 20;
    std::unique_ptr<Bytes> bytes;
    // Private bytes go back to the budget here and now, so that what comes
    // next can have them; a mapping is the file's pages, not the budget's.
    if (bytes_ != nullptr && bytes_->size >= kAside &&
        dynamic_cast<MappedBytes*>(bytes_.get()) != nullptr) {
        // With bytes_ emptied, the Clear below resets everything else and leaves the mapping alive
        // in `bytes`.
        bytes = std::move(bytes_);
    }
    Clear();
    if (bytes == nullptr) {
        return;
    }
    // Assigning to a std::thread that is still joinable ends the program, so the earlier one is
    // joined first.
    if (aside.joinable()) {
        aside.join();
    }
    try {
        aside = std::thread([held = std::move(bytes)]() mutable { held.reset(); });
    } catch (...) {
        // No thread: the bytes went with the closure, unmapped here.
    }
}

std::int64_t TStringList::IndexOf(std::string_view name) const noexcept {
    Cursor cursor = LinesFrom(0);
    std::string_view entry;
    while (cursor.Next(entry)) {
        if (EqualIgnoringAsciiCase(entry, name)) {
            // Next has already moved the cursor past the match, hence the 1 taken off.
            return cursor.Index() - 1;
        }
    }
    return -1;
}

void TStringList::ThrowIfDamaged() const {
    // Asked before Change, so a file that was cut short is reported as Shrunk even if a change
    // would show as well.
    if (bytes_ != nullptr && bytes_->Damaged()) {
        throw EFOpenError(name_, OpenFailure::Shrunk);
    }
    if (bytes_ != nullptr) {
        // Other stands for "no change" here, as it does where OpenRaw checks its watch.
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
    // The division rounds down and the last piece takes the rest: 10 bytes for 3 workers give
    // [0,3), [3,6) and [6,10).
    const std::size_t step = size / workers;
    parallel::For(workers, [&](unsigned k) {
        const std::size_t from = k * step;
        const std::size_t to = k + 1 == workers ? size : from + step;
        // An estimate at 64 bytes a line, to spare regrowth: a piece of 32 MiB reserves 4096 + 2
        // marks. Shorter lines only make the vector grow.
        ranges[k].marks.reserve(static_cast<std::size_t>((to - from) / 64 / kStride) + 2);
        linescan::IndexRange(data, from, to, size, kStride, ranges[k]);
    });

    // The text ends at the first NUL; pieces after it add nothing, and a line
    // start at the very end of the text begins no line.
    std::size_t end = size;
    unsigned used = workers;
    bool endedByNul = false;
    // Pieces are looked at in text order, so the first one that reports a NUL holds the first NUL
    // of the whole text.
    for (unsigned k = 0; k < workers; ++k) {
        if (ranges[k].nul != SIZE_MAX) {
            end = ranges[k].nul;
            used = k + 1;
            endedByNul = true;
            break;
        }
    }
    // Goes backwards because the last line start of the text is in the last piece that has any
    // lines; earlier pieces are looked at only while the later ones hold none.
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
        // A piece that lies wholly inside one long line begins no line and gets no entry.
        if (r.lines == 0) {
            continue;
        }
        // Mark spacing starts afresh in each piece, which is why StartOf needs this table. After a
        // piece of 1000 lines with 8 marks, the next entry is {1000, 8}.
        fresh.pieces_.push_back(Piece{fresh.loaded_, fresh.marks_.size()});
        fresh.marks_.insert(fresh.marks_.end(), r.marks.begin(), r.marks.end());
        fresh.loaded_ += r.lines;
        // Frees each piece's marks once copied, so the whole index is not held twice until the
        // end.
        memory::Vector<std::uint64_t>().swap(r.marks);
    }
    fresh.text_ = data;
    fresh.textEnd_ = end;
    fresh.name_ = std::move(name);
    fresh.endedByNul_ = endedByNul;
    // Read before the next line moves `bytes` away.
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
        // Reports and checks for cancelling once every 65536 lines, which keeps the cost off the
        // other lines. A cancel leaves by exception while only `fresh` has been filled, so the
        // list keeps its content.
        if (progress != nullptr && (fresh.loaded_ & 0xFFFF) == 0 && pos > reported) {
            progress->Add(pos - reported);
            reported = pos;
            progress->ThrowIfCancelled();
        }
        const char* hit = scan::FindBreakOrNul(data + pos, data + size);
        if (hit != nullptr && *hit == '\0') {
            end = static_cast<std::size_t>(hit - data);
            fresh.endedByNul_ = true;
            // Bytes between the last break and the NUL form a line; in "a\n" followed by a NUL
            // there are none, and the count stays 1.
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
        // A last line without a break is not shown to `isLast`: nothing follows it, so there is
        // nothing to stop before.
        if (hit == nullptr) {
            end = size;
            break;
        }
        std::size_t next = static_cast<std::size_t>(hit - data) + 1;
        if (*hit == '\r' && next < size && data[next] == '\n') {
            ++next;
        }
        // Set past the break, so that BytesFrom(loaded_) starts exactly at the first line not
        // loaded.
        end = next;
        if (isLast(std::string_view(data + pos, static_cast<std::size_t>(hit - (data + pos))))) {
            // A match on the very last line leaves nothing over, and the list counts as complete.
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
    // An empty view may hold a null pointer, which memcpy must not be given even for 0 bytes.
    if (!bytes.empty()) {
        std::memcpy(buffer->buffer, bytes.data(), bytes.size());
    }
    buffer->size = bytes.size();
    AdoptHead(std::move(buffer), std::move(name), isLast, nullptr);
}

void TStringList::SetText(std::string_view bytes) {
    // The copy is finished before Adopt replaces the old content, so `bytes` may be a view into
    // this same list.
    auto buffer = std::make_unique<PrivateBytes>(bytes.size());
    if (!bytes.empty()) {
        std::memcpy(buffer->buffer, bytes.data(), bytes.size());
    }
    buffer->size = bytes.size();
    Adopt(std::move(buffer), {});
}

} // namespace varnoki
