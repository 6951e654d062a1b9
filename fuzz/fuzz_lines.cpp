// SPDX-License-Identifier: MIT
// The line model and the field names on arbitrary bytes.
#include "ExtractField.h"
#include "LogAnalysis.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    varnoki::TLogAnalysis log;
    log.LogLines.SetText(bytes);

    // Lines hold no CR or LF, and together with their breaks they give back
    // the text up to its first NUL.
    const std::size_t nul = bytes.find('\0');
    const std::string_view text = bytes.substr(0, nul);
    std::size_t pos = 0;
    for (std::int64_t i = 0; i < log.LogLines.Count(); ++i) {
        const std::string_view line = log.LogLines[i];
        if (line.find_first_of("\r\n") != std::string_view::npos)
            std::abort();
        if (text.substr(pos, line.size()) != line)
            std::abort();
        pos += line.size();
        if (pos < text.size()) {
            const bool crlf = text[pos] == '\r' && pos + 1 < text.size() && text[pos + 1] == '\n';
            pos += crlf ? 2 : 1;
        }
    }
    if (pos != text.size())
        std::abort();

    try {
        log.ReadFieldNames();
        if (log.FieldNames.Count() > 255)
            std::abort();
    } catch (const varnoki::EStringListError& e) {
        if (log.LogLines.Count() != 0 || e.Index() != 0)
            std::abort();
    }

    // Both failure signals of the splitter agree, for every index.
    if (log.LogLines.Count() > 0) {
        const std::string_view line = log.LogLines[0];
        for (unsigned index = 0; index < 256; index += 17) {
            std::string_view field;
            const bool found =
                varnoki::ExtractField(' ', line, static_cast<std::uint8_t>(index), field);
            if (!found && field != "ERROR")
                std::abort();
            if (found && field.data() < line.data())
                std::abort();
        }
    }
    return 0;
}
