// SPDX-License-Identifier: MIT
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace varnoki {

// The text a failed split leaves in its output argument.
inline constexpr std::string_view kExtractError = "ERROR";

// Cuts `line` at every `separator` and returns field `index` (0 is the first
// field) in `field`. A line with n separators has n + 1 fields; empty fields
// count and nothing is trimmed. When the line has fewer than index + 1 fields,
// `field` receives "ERROR" and the result is false. A real field whose text is
// "ERROR" comes back with true: only the result tells the two apart.
bool ExtractField(char separator, std::string_view line, std::uint8_t index, std::string& field);

// The same split without a copy: `field` views into `line` on success and
// views the static "ERROR" text on failure.
bool ExtractField(char separator, std::string_view line, std::uint8_t index,
                  std::string_view& field) noexcept;

} // namespace varnoki
