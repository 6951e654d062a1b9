// SPDX-License-Identifier: MIT
// Counting, ordering and the report rows on arbitrary bytes: the first line
// of the input is the chosen field name, the rest is the log.
#include "LogAnalysis.h"

#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const std::size_t nl = bytes.find('\n');
    varnoki::TLogAnalysis log;
    log.FieldName = std::string(bytes.substr(0, nl == std::string_view::npos ? 0 : nl));
    log.LogLines.SetText(nl == std::string_view::npos ? bytes : bytes.substr(nl + 1));
    try {
        log.ReadFieldNames();
        log.CountRequests();
    } catch (const varnoki::EStringListError&) {
        if (log.URLList.GetCount() != 0 || log.URLList.Total != 0)
            std::abort();
        return 0;
    }
    varnoki::TURLLIST& list = log.URLList;
    list.Sort();
    std::int64_t sum = 0;
    std::set<std::string> seen;
    const std::int64_t n = list.GetCount();
    for (std::int64_t i = 0; i < n; ++i) {
        varnoki::TURLCOUNT r;
        list.GetItem(i, r);
        if (r.Count < 1)
            std::abort();
        if (i > 0 && list.CountAt(i - 1) > r.Count)
            std::abort(); // ascending
        if (!seen.insert(r.URL).second)
            std::abort(); // values unique
        sum += r.Count;
        const int percent = varnoki::PercentOf(r.Count, list.Total);
        if (percent < 0 || percent > 100 || (percent == 100 && n != 1))
            std::abort();
        const std::string row = varnoki::RowText(r.URL, r.Count);
        if (row.compare(0, r.URL.size(), r.URL) != 0 || row.back() != ')')
            std::abort();
    }
    if (sum != list.Total)
        std::abort();
    // Counting again from the same lines gives the same tally.
    const std::int64_t total = list.Total;
    log.CountRequests();
    if (log.URLList.Total != total || log.URLList.GetCount() != n)
        std::abort();
    return 0;
}
