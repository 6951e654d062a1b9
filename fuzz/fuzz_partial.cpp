// SPDX-License-Identifier: MIT
// The reader of partial tallies on arbitrary bytes: it either fails with
// EPartialError or accepts a partial that is written back byte for byte the
// same (the format has one form for every tally), whose values are distinct
// and whose counts add up to its total. Joined with itself, the tally has
// the same values with twice the counts.
#include "Partial.h"
#include "count/URLList.h"

#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace varnoki::tally;
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    // The batch size varies with the first byte, so batches end in every
    // place, a value with escapes included.
    const std::size_t batch = size > 0 ? 1 + data[0] % 9 : 1;
    std::vector<std::string_view> values(batch);
    std::vector<std::int64_t> counts(batch);
    std::vector<std::int64_t> records(batch);
    std::string again;
    std::set<std::string> seen;
    varnoki::TURLLIST tally;
    std::int64_t sum = 0;
    try {
        TPartialReader reader(bytes);
        again = PartialHeaderLine(reader.ReadHeader());
        for (std::size_t n; (n = reader.Next(values.data(), counts.data(), batch)) != 0;) {
            for (std::size_t k = 0; k < n; ++k) {
                AppendPartialRecord(again, values[k], counts[k]);
                seen.emplace(values[k]);
                sum += counts[k];
                if (counts[k] < 1 || sum > kMostPartialCount) {
                    std::abort();
                }
            }
            tally.AddCounts(values.data(), counts.data(), n, records.data());
        }
        again += PartialEndLine(reader.Total(), reader.Values());
        if (reader.Total() != sum) {
            std::abort();
        }
    } catch (const EPartialError&) {
        return 0;
    }
    tally.Settle();
    if (again != bytes || tally.Total != sum ||
        tally.GetCount() != static_cast<std::int64_t>(seen.size())) {
        std::abort();
    }
    varnoki::TURLLIST twice;
    twice.Merge(tally);
    twice.Merge(tally);
    for (std::int64_t i = 0; i < tally.GetCount(); ++i) {
        if (twice.URLAt(i) != tally.URLAt(i) || twice.CountAt(i) != 2 * tally.CountAt(i)) {
            std::abort();
        }
    }
    return 0;
}
