// SPDX-License-Identifier: MIT
// The layout of the data lines under one "#Fields:" directive: the names it
// gives the fields, in order, so that any field can be found by its name.
// A log may hold several directives (a server writes a new header block when
// it restarts or when the logged fields change); each data line is read by
// the layout of the latest directive before it.
#pragma once

#include "count/Hash.h"
#include "source/Memory.h"

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_set>

namespace varnoki {

class TStringList;

// The word that begins a directive.
inline constexpr std::string_view kDirectiveWord = "#Fields:";

// True when `line` begins with "#Fields:": a directive after the first one
// must begin its line, so that a request whose query holds the word cannot
// change the layout.
inline bool BeginsDirective(std::string_view line) noexcept {
    return line.substr(0, kDirectiveWord.size()) == kDirectiveWord;
}

// Names compare equal when they are equal with ASCII letter case ignored.
bool SameFieldName(std::string_view a, std::string_view b) noexcept;

// The names of one directive line: its fields 1 to 255 cut at spaces (field
// 0 is the word "#Fields:" itself), a name that is exactly "ERROR" being the
// last. The names view the line's bytes and live as long as they do.
class TFieldLayout {
public:
    // Field indexes are 8 bits wide, so a directive names at most 255 fields.
    static constexpr int kMostNames = 255;
    // The field index of a name the layout lacks.
    static constexpr std::uint8_t kAbsent = 255;

    TFieldLayout() noexcept = default;
    explicit TFieldLayout(std::string_view directiveLine) noexcept;

    int Count() const noexcept { return count_; }
    std::string_view operator[](int position) const noexcept { return names_[position]; }

    // The position of the first name equal to `name` (letter case ignored),
    // or -1.
    int PositionOf(std::string_view name) const noexcept;
    // The position as the 8-bit field index of the data lines: its low 8
    // bits, so a name the layout lacks stands at 255.
    std::uint8_t IndexOf(std::string_view name) const noexcept {
        return static_cast<std::uint8_t>(PositionOf(name) & 0xFF);
    }
    // True when a name is empty (two spaces in a row, or a space at the end).
    bool HasEmptyName() const noexcept;

private:
    std::array<std::string_view, kMostNames> names_{};
    int count_ = 0;
};

// The names a field can be chosen from: those of the first directive, in
// its order and with its repeats, then each name that only later
// directives bring, once, where it first appears. Names are told apart as
// PositionOf tells them. The set of known names draws from the memory
// budget.
class TFieldNameUnion {
public:
    // Starts from the first directive's names.
    explicit TFieldNameUnion(const TStringList& first);
    TFieldNameUnion(const TFieldNameUnion&) = delete;
    TFieldNameUnion& operator=(const TFieldNameUnion&) = delete;

    // Appends to `added` each name of `layout` that is not known yet.
    void Add(const TFieldLayout& layout, TStringList& added);

private:
    using Key = std::basic_string<char, std::char_traits<char>, memory::BudgetAllocator<char>>;
    struct KeyHash {
        std::size_t operator()(const Key& key) const noexcept {
            // Keyed, as the names come from the log.
            return static_cast<std::size_t>(
                hash::Hash(hash::ProcessKey(), std::string_view(key.data(), key.size())));
        }
    };
    bool Insert(std::string_view name);
    std::unordered_set<Key, KeyHash, std::equal_to<Key>, memory::BudgetAllocator<Key>> known_;
};

} // namespace varnoki
