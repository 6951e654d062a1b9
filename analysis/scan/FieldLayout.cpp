// SPDX-License-Identifier: MIT
#include "scan/FieldLayout.h"

#include "source/StringList.h"

namespace varnoki {
namespace {

// Splits a space-separated directive line into names, finds a name's position in it, and gathers
// the names of several such lines without repeats. Only A-Z is folded to lower case, so other
// bytes must match exactly. The position lookup and the union both compare through this folding,
// so they agree on which names are equal.
char Lower(char c) noexcept {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

} // namespace

bool SameFieldName(std::string_view a, std::string_view b) noexcept {
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (Lower(a[i]) != Lower(b[i])) {
            return false;
        }
    }
    return true;
}

TFieldLayout::TFieldLayout(std::string_view directiveLine) noexcept {
    // Field 0 is skipped; each later field is a name, up to the 255th or a
    // name ERROR, whichever comes first.
    std::size_t at = directiveLine.find(' ');
    while (at != std::string_view::npos && count_ < kMostNames) {
        const std::size_t start = at + 1;
        at = directiveLine.find(' ', start);
        // A trailing space makes start equal the line's size, which substr accepts: "#Fields: date
        // " gives "date" and an empty name.
        const std::string_view name = directiveLine.substr(
            start, at == std::string_view::npos ? std::string_view::npos : at - start);
        names_[count_++] = name;
        // Tested after storing, so ERROR stays as the last name; the match is case-sensitive.
        if (name == "ERROR") {
            break;
        }
    }
}

// A repeated name gives its first position.
int TFieldLayout::PositionOf(std::string_view name) const noexcept {
    for (int i = 0; i < count_; ++i) {
        if (SameFieldName(names_[i], name)) {
            return i;
        }
    }
    return -1;
}

bool TFieldLayout::HasEmptyName() const noexcept {
    for (int i = 0; i < count_; ++i) {
        if (names_[i].empty()) {
            return true;
        }
    }
    return false;
}

TFieldNameUnion::TFieldNameUnion(const TStringList& first) {
    for (std::int64_t i = 0; i < first.Count(); ++i) {
        Insert(first[i]);
    }
}

bool TFieldNameUnion::Insert(std::string_view name) {
    Key key(name.size(), '\0');
    for (std::size_t i = 0; i < name.size(); ++i) {
        key[i] = Lower(name[i]);
    }
    return known_.insert(std::move(key)).second;
}

void TFieldNameUnion::Add(const TFieldLayout& layout, TStringList& added) {
    for (int i = 0; i < layout.Count(); ++i) {
        if (Insert(layout[i])) {
            // Keeps the layout's spelling, though keys are lower case: once "date" is known,
            // "Date" adds nothing.
            added.Add(layout[i]);
        }
    }
}

} // namespace varnoki
