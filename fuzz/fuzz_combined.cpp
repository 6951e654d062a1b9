// SPDX-License-Identifier: MIT
// Apache and nginx access logs on arbitrary bytes, compared with the slow
// reference written from the format's rules (tests/analysis/
// combined_reference.h): every line, and the bytes taken whole as one line,
// read by the parser in both shapes; then the bytes as a log, its kind,
// names, tally and bad lines, counted in one piece and in several. The first
// byte picks the field counted (or a field the log lacks) and the number of
// pieces.
#include "scan/CombinedLog.h"
#include "Filter.h"
#include "LogAnalysis.h"
#include "Parallel.h"
#include "combined_reference.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

namespace {

void Expect(bool same, const char* what) {
    if (!same) {
        std::fprintf(stderr, "%s differs from the reference\n", what);
        std::abort();
    }
}

std::optional<reference::Values> Parsed(std::string_view text, varnoki::combined::Kind kind) {
    using varnoki::combined::Field;
    varnoki::combined::Line line;
    if (!varnoki::combined::Split(text, kind, line)) {
        return std::nullopt;
    }
    reference::Values values;
    for (int f = 0; f < varnoki::combined::FieldCount(kind); ++f) {
        // Exactly the bound, so that a write past it is caught.
        const std::size_t bound = varnoki::combined::ValueBound(line, static_cast<Field>(f));
        char* scratch = bound > 0 ? new char[bound] : nullptr;
        values.emplace_back(varnoki::combined::Value(line, static_cast<Field>(f), scratch));
        delete[] scratch;
        if (f == varnoki::combined::kMethod &&
            varnoki::combined::IsGet(line) != (values.back() == "GET")) {
            std::fputs("IsGet differs from the method's value\n", stderr);
            std::abort();
        }
    }
    return values;
}

void CompareLine(std::string_view text) {
    // A copy of its own, so that a read past the line's end is caught.
    const std::string copy(text);
    const std::string_view line(copy);
    Expect(Parsed(line, varnoki::combined::Kind::Common) == reference::Parse(line, false),
           "a Common line");
    Expect(Parsed(line, varnoki::combined::Kind::Combined) == reference::Parse(line, true),
           "a Combined line");
}

reference::Counted Real(std::string_view log, const std::string& field, unsigned pieces,
                        const varnoki::TLineFilter* filter) {
    varnoki::parallel::PinWorkers(pieces);
    reference::Counted got;
    varnoki::TLogAnalysis analysis;
    analysis.LogLines.SetText(log);
    try {
        analysis.ReadFieldNames();
    } catch (const varnoki::EStringListError&) {
        varnoki::parallel::PinWorkers(0);
        got.kind = -2; // an empty log
        return got;
    }
    using varnoki::combined::Kind;
    got.kind = analysis.Format == Kind::Combined ? 2 : analysis.Format == Kind::Common ? 1 : 0;
    if (got.kind > 0) {
        for (std::int64_t i = 0; i < analysis.FieldNames.Count(); ++i) {
            got.names.emplace_back(analysis.FieldNames[i]);
        }
        analysis.FieldName = field;
        analysis.Filter = filter;
        try {
            analysis.CountRequests();
            for (std::int64_t i = 0; i < analysis.URLList.GetCount(); ++i) {
                got.records.emplace_back(analysis.URLList.URLAt(i), analysis.URLList.CountAt(i));
            }
            got.bad = analysis.BadLines;
        } catch (const varnoki::EStringListError&) {
            got.kind = 3; // header lines only
        }
    }
    varnoki::parallel::PinWorkers(0);
    return got;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    const unsigned pick = data[0];
    const std::string_view log(reinterpret_cast<const char*>(data) + 1, size - 1);
    const std::size_t index = pick % (reference::kNames.size() + 1);
    const std::string field = index < reference::kNames.size() ? reference::kNames[index] : "x";
    const unsigned pieces = 2 + pick / 16 % 4;

    CompareLine(log);
    const std::vector<std::string> lines = reference::Lines(log);
    for (const std::string& line : lines) {
        CompareLine(line);
    }

    reference::Counted want = reference::Count(log, field);
    if (lines.empty()) {
        want.kind = -2;
    } else if (want.kind <= 0) {
        want.kind = 0; // a W3C log or neither: no names of these formats
    }
    // A filter that every GET request meets takes the filtered walk, which
    // must find the same lines and values.
    static const varnoki::TLineFilter* const kEveryGet = [] {
        auto* filter = new varnoki::TLineFilter;
        filter->AddWhere("cs-host!=x");
        return filter;
    }();
    const varnoki::TLineFilter* const filters[] = {nullptr, kEveryGet};
    for (const unsigned n : {1u, pieces}) {
        for (const varnoki::TLineFilter* filter : filters) {
            const reference::Counted got = Real(log, field, n, filter);
            Expect(got.kind == want.kind, "the kind");
            Expect(got.names == want.names, "the names");
            Expect(got.records == want.records, "the tally");
            Expect(got.bad == want.bad, "the bad lines");
        }
    }
    return 0;
}
