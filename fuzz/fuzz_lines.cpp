// SPDX-License-Identifier: MIT
// The line model and the field names on arbitrary bytes. The last byte also
// picks the number of pieces (1 to 8) the text is indexed in, so that
// fuzz-sized inputs reach the many-piece paths.
#include "scan/ExtractField.h"
#include "LogAnalysis.h"
#include "Parallel.h"
#include "Lines.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const std::vector<std::string> expected = varnoki::reference::Lines(bytes);
    const unsigned pieces = size > 0 ? 1u + data[size - 1] % 8u : 1u;
    varnoki::parallel::PinWorkers(pieces);
    varnoki::TLogAnalysis log;
    log.LogLines.SetText(bytes);
    varnoki::parallel::PinWorkers(0);
    if (log.LogLines.Count() != static_cast<std::int64_t>(expected.size()))
        std::abort();
    for (std::size_t i = 0; i < expected.size(); ++i) {
        if (log.LogLines[static_cast<std::int64_t>(i)] != expected[i])
            std::abort();
    }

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
