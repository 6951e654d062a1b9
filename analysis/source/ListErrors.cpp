// SPDX-License-Identifier: MIT
// The failures of the line list and of opening a log: their messages and causes.
#include "source/StringList.h"

#include <cstring>
#include <string>
#include <utility>

namespace varnoki {

// Builds the exceptions for a bad list index and for a log that cannot be opened or read. An
// EFOpenError's what() text names only the file; the cause, errno value and detail are stored
// beside it, and Reason turns them into an English phrase when asked.
EStringListError::EStringListError(std::int64_t index)
    : std::out_of_range("リストのインデックスが範囲を超えています (" + std::to_string(index) + ")"),
      index_(index) {}

EFOpenError::EFOpenError(const std::string& fileName, OpenFailure cause, int error,
                         std::string detail)
    : std::runtime_error("ファイル " + fileName + " は開けません"), cause_(cause), error_(error),
      detail_(std::move(detail)) {}

std::string EFOpenError::Reason() const {
    // Zero means no errno value was recorded, so nothing is appended.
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
        // The decoder's message wins over the errno text; with error_ 0 and an empty detail_ the
        // phrase stands alone.
        return "not a valid compressed stream" + (detail_.empty() ? detail : ": " + detail_);
    case OpenFailure::Changed:
        return "the file was changed by another program after it was opened";
    case OpenFailure::Other:
        break;
    }
    return "cannot be opened" + detail;
}

} // namespace varnoki
