// SPDX-License-Identifier: MIT
#include "Format.h"

#include <charconv>

namespace varnoki::tally {
namespace {

// Turns bytes into text for a terminal, TSV, CSV, JSON or base64, and a count into a decimal
// share. The terminal and JSON writers walk the input one UTF-8 sequence at a time: Utf8SequenceAt
// gives the length, or 0 for a byte that starts none, and the classifiers then look at that many
// bytes. TSV, CSV and base64 work byte by byte and do not judge the encoding. No state is kept
// between calls, and what `out` already holds stays.
constexpr char kHex[] = "0123456789abcdef";

bool IsContinuation(unsigned char c) noexcept {
    return (c & 0xC0) == 0x80;
}

// A control code point as UTF-8 at `bytes[at]` with sequence length `n`:
// C0 (one byte below 0x20), DEL, or C1 (C2 80..C2 9F).
bool IsControl(std::string_view bytes, std::size_t at, std::size_t n) noexcept {
    const auto c = static_cast<unsigned char>(bytes[at]);
    if (n == 1) {
        return c < 0x20 || c == 0x7F;
    }
    // The second byte is at least 0x80 already, as Utf8SequenceAt checked it, so an upper bound is
    // enough: C2 85 is a control, C2 A0 (no-break space) is not.
    return n == 2 && c == 0xC2 && static_cast<unsigned char>(bytes[at + 1]) < 0xA0;
}

// A bidirectional formatting control as UTF-8 at `bytes[at]` with sequence
// length `n`: U+061C (D8 9C), U+200E and U+200F (E2 80 8E..8F), the embeddings
// and overrides U+202A..U+202E (E2 80 AA..AE) and the isolates U+2066..U+2069
// (E2 81 A6..A9). Shown raw, each reorders what follows it on the line.
bool IsBidiControl(std::string_view bytes, std::size_t at, std::size_t n) noexcept {
    const auto b = [&](std::size_t k) { return static_cast<unsigned char>(bytes[at + k]); };
    if (n == 2) {
        return b(0) == 0xD8 && b(1) == 0x9C;
    }
    if (n != 3 || b(0) != 0xE2) {
        return false;
    }
    if (b(1) == 0x80) {
        return b(2) == 0x8E || b(2) == 0x8F || (b(2) >= 0xAA && b(2) <= 0xAE);
    }
    return b(1) == 0x81 && b(2) >= 0xA6 && b(2) <= 0xA9;
}

// A code point a terminal must not be given raw: a control or a bidi control.
bool IsUnsafeForTerminal(std::string_view bytes, std::size_t at, std::size_t n) noexcept {
    return IsControl(bytes, at, n) || IsBidiControl(bytes, at, n);
}

// The code point of the well-formed sequence of length `n` at `bytes[at]`.
unsigned CodePoint(std::string_view bytes, std::size_t at, std::size_t n) noexcept {
    const auto b = [&](std::size_t k) { return static_cast<unsigned>(bytes[at + k]) & 0xFFu; };
    // Indexed by `n`: the bits of the lead byte that belong to the code point. Each continuation
    // then adds six: E2 80 AE gives 0x2, 0x80 and at last 0x202E.
    static constexpr unsigned kLead[] = {0, 0x7F, 0x1F, 0x0F, 0x07};
    unsigned cp = b(0) & kLead[n];
    for (std::size_t k = 1; k < n; ++k) {
        cp = cp << 6 | (b(k) & 0x3Fu);
    }
    return cp;
}

void AppendHexByte(std::string& out, unsigned char c) {
    out.push_back('\\');
    out.push_back('x');
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 0xF]);
}

} // namespace

// The lead byte sets the length and the range of the second byte. `at` must be below bytes.size(),
// since the lead byte is read before any length is compared.
std::size_t Utf8SequenceAt(std::string_view bytes, std::size_t at) noexcept {
    const std::size_t left = bytes.size() - at;
    const auto b = [&](std::size_t k) { return static_cast<unsigned char>(bytes[at + k]); };
    const unsigned char c = b(0);
    if (c < 0x80) {
        return 1;
    }
    // Second-byte ranges from the Unicode standard's table of well-formed
    // sequences; later bytes are plain continuations.
    std::size_t n = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    // C0 and C1 are left out, as they could start only overlong forms: C1 BF would be 0x7F again.
    if (c >= 0xC2 && c <= 0xDF) {
        n = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
        n = 3;
        // After E0 a second byte below A0 would be overlong (E0 9F BF is U+07FF, which fits two
        // bytes); after ED one above 9F would give a surrogate (ED A0 80 is U+D800).
        low = c == 0xE0 ? 0xA0 : 0x80;
        high = c == 0xED ? 0x9F : 0xBF;
    } else if (c >= 0xF0 && c <= 0xF4) {
        n = 4;
        // F0 90 80 80 is U+10000, the first code point that needs four bytes, and F4 8F BF BF is
        // U+10FFFF, the last there is.
        low = c == 0xF0 ? 0x90 : 0x80;
        high = c == 0xF4 ? 0x8F : 0xBF;
    } else {
        return 0;
    }
    // The length is tested first, so a sequence cut off by the end of the text gives 0 before b(1)
    // could read past it.
    if (left < n || b(1) < low || b(1) > high) {
        return 0;
    }
    for (std::size_t k = 2; k < n; ++k) {
        if (!IsContinuation(b(k))) {
            return 0;
        }
    }
    return n;
}

bool IsValidUtf8(std::string_view bytes) noexcept {
    for (std::size_t i = 0; i < bytes.size();) {
        if (static_cast<unsigned char>(bytes[i]) < 0x80) {
            ++i;
            continue;
        }
        const std::size_t n = Utf8SequenceAt(bytes, i);
        if (n == 0) {
            return false;
        }
        i += n;
    }
    return true;
}

bool NeedsTerminalEscape(std::string_view bytes) noexcept {
    for (std::size_t i = 0; i < bytes.size();) {
        const auto c = static_cast<unsigned char>(bytes[i]);
        // The ASCII that does not pass here (C0, DEL, backslash) is just what AppendForTerminal
        // rewrites, so n <= 1 below needs no closer look. The two must change together.
        if (c >= 0x20 && c < 0x7F && c != '\\') {
            ++i;
            continue;
        }
        const std::size_t n = Utf8SequenceAt(bytes, i);
        if (n <= 1 || IsUnsafeForTerminal(bytes, i, n)) {
            return true; // a control, a backslash, or not UTF-8
        }
        i += n;
    }
    return false;
}

void AppendForTerminal(std::string& out, std::string_view bytes) {
    for (std::size_t i = 0; i < bytes.size();) {
        const auto c = static_cast<unsigned char>(bytes[i]);
        // Doubled so that the result reads back in one way: the four characters \x1b in the input
        // become \\x1b, while the byte 1B becomes \x1b.
        if (c == '\\') {
            out.append("\\\\");
            ++i;
            continue;
        }
        if (c == '\t') {
            out.append("\\t");
            ++i;
            continue;
        }
        const std::size_t n = Utf8SequenceAt(bytes, i);
        if (n == 0) {
            // Only this byte is given up and the scan goes on at the next, so E2 followed by 41
            // gives \xe2A.
            AppendHexByte(out, c);
            ++i;
        } else if (IsUnsafeForTerminal(bytes, i, n)) {
            for (std::size_t k = 0; k < n; ++k) {
                AppendHexByte(out, static_cast<unsigned char>(bytes[i + k]));
            }
            i += n;
        } else {
            out.append(bytes.substr(i, n));
            i += n;
        }
    }
}

void AppendTsvField(std::string& out, std::string_view bytes) {
    for (const char ch : bytes) {
        switch (ch) {
        case '\\':
            out.append("\\\\");
            break;
        case '\t':
            out.append("\\t");
            break;
        case '\n':
            out.append("\\n");
            break;
        case '\r':
            out.append("\\r");
            break;
        default:
            out.push_back(ch);
        }
    }
}

void AppendCsvField(std::string& out, std::string_view bytes) {
    // An empty field takes this way too and adds nothing. In the quoted form, say "hi" becomes
    // "say ""hi""".
    if (bytes.find_first_of(",\"\r\n") == std::string_view::npos) {
        out.append(bytes);
        return;
    }
    out.push_back('"');
    for (const char ch : bytes) {
        if (ch == '"') {
            out.push_back('"');
        }
        out.push_back(ch);
    }
    out.push_back('"');
}

void AppendJsonString(std::string& out, std::string_view bytes, bool forTerminal) {
    out.push_back('"');
    for (std::size_t i = 0; i < bytes.size();) {
        const auto c = static_cast<unsigned char>(bytes[i]);
        const std::size_t n = Utf8SequenceAt(bytes, i);
        if (n == 0) {
            // One replacement for each bad byte, not for each run: a text that ends in E2 80 gets
            // two.
            out.append("\xEF\xBF\xBD"); // U+FFFD
            ++i;
            continue;
        }
        if (IsControl(bytes, i, n)) {
            // The code point: the byte itself, or for C1 the second byte.
            const unsigned cp =
                n == 1 ? c : 0x80u | (static_cast<unsigned char>(bytes[i + 1]) & 0x3Fu);
            switch (cp) {
            case '\b':
                out.append("\\b");
                break;
            case '\f':
                out.append("\\f");
                break;
            case '\n':
                out.append("\\n");
                break;
            case '\r':
                out.append("\\r");
                break;
            case '\t':
                out.append("\\t");
                break;
            default:
                out.append("\\u00");
                out.push_back(kHex[cp >> 4]);
                out.push_back(kHex[cp & 0xF]);
            }
        } else if (forTerminal && IsBidiControl(bytes, i, n)) {
            const unsigned cp = CodePoint(bytes, i, n);
            out.append("\\u");
            for (int shift = 12; shift >= 0; shift -= 4) {
                out.push_back(kHex[(cp >> shift) & 0xF]);
            }
        } else if (c == '"' || c == '\\') {
            out.push_back('\\');
            out.push_back(static_cast<char>(c));
        } else {
            out.append(bytes.substr(i, n));
        }
        i += n;
    }
    out.push_back('"');
}

void AppendBase64(std::string& out, std::string_view bytes) {
    constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::size_t i = 0;
    const auto b = [&](std::size_t k) -> std::uint32_t {
        return static_cast<unsigned char>(bytes[k]);
    };
    for (; i + 3 <= bytes.size(); i += 3) {
        // 24 bits cut into four groups of six: "Man" is 4D 61 6E and gives TWFu.
        const std::uint32_t v = b(i) << 16 | b(i + 1) << 8 | b(i + 2);
        out.push_back(kAlphabet[v >> 18]);
        out.push_back(kAlphabet[(v >> 12) & 63]);
        out.push_back(kAlphabet[(v >> 6) & 63]);
        out.push_back(kAlphabet[v & 63]);
    }
    const std::size_t rest = bytes.size() - i;
    if (rest == 0) {
        return;
    }
    // The bytes left over sit at the top of the 24 bits with zeros below, and '=' stands for a
    // group without input bits: "M" gives TQ==, "Ma" gives TWE=.
    const std::uint32_t v = b(i) << 16 | (rest == 2 ? b(i + 1) << 8 : 0);
    out.push_back(kAlphabet[v >> 18]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(rest == 2 ? kAlphabet[(v >> 6) & 63] : '=');
    out.push_back('=');
}

void AppendShare(std::string& out, std::int64_t count, std::int64_t total) {
    const double share = static_cast<double>(count) / static_cast<double>(total);
    char text[400]; // fixed notation of any value in [0, 1] fits
    // to_chars writes no ending null, so the text ends at result.ptr: 1 of 8 appends the five
    // characters 0.125.
    const auto result = std::to_chars(text, text + sizeof text, share, std::chars_format::fixed);
    out.append(text, result.ptr);
}

} // namespace varnoki::tally
