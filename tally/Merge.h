// SPDX-License-Identifier: MIT
// The join of partial tallies (Partial.h): read in the order given, checked
// as they are read, and added up into one tally with the records in the
// order the values first appeared, as one count of all their logs gives it.
#pragma once

#include "Partial.h"
#include "count/URLList.h"

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace varnoki::tally {

// A partial that cannot be joined: the file, and why (in words, naming other
// files by the label the caller gave).
class EJoinError : public std::runtime_error {
public:
    EJoinError(std::string file, const std::string& cause)
        : std::runtime_error(cause), file_(std::move(file)) {}
    const std::string& File() const noexcept { return file_; }

private:
    std::string file_;
};

// Joins the partial tallies `files` ("-" is standard input) into `joint`,
// which must be empty, and returns their header. Every partial must have the
// same field and rules as the first. `label` names a file in a message.
// Throws EJoinError for a file that cannot be read or is not a valid partial,
// a partial whose field or rules differ, or a joint total above
// kMostPartialCount; std::bad_alloc when the tally does not fit in memory.
// The joint tally is settled when this returns.
PartialHeader JoinPartials(const std::vector<std::string>& files, TURLLIST& joint,
                           const std::function<std::string(const std::string&)>& label);

} // namespace varnoki::tally
