// SPDX-License-Identifier: MIT
// The order the tally's Sort gives, written plainly for the tests and the
// fuzzer to compare with: the quicksort with the middle record's count as
// the pivot, recursion on the left part and the loop on the right part.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace varnoki::reference {

// What a run of the sort did.
struct SortTrace {
    int deepest = 0;     // deepest nesting of its calls; 1: no recursion
    long partitions = 0; // partitions made
};

// Sorts records [L, R] of `a` (L < R) by `countOf(record)`, ascending.
template <class Record, class CountOf>
void QuickSort(std::vector<Record>& a, long L, long R, CountOf countOf, SortTrace* trace = nullptr,
               int depth = 1) {
    if (trace != nullptr) {
        trace->deepest = std::max(trace->deepest, depth);
    }
    const auto at = [&](long i) -> Record& { return a[static_cast<std::size_t>(i)]; };
    do {
        long I = L;
        long J = R;
        const std::int64_t pivot = countOf(at((L + R) / 2));
        do {
            while (countOf(at(I)) < pivot) {
                ++I;
            }
            while (countOf(at(J)) > pivot) {
                --J;
            }
            if (I <= J) {
                std::swap(at(I), at(J));
                ++I;
                --J;
            }
        } while (I <= J);
        if (trace != nullptr) {
            ++trace->partitions;
        }
        if (L < J) {
            QuickSort(a, L, J, countOf, trace, depth + 1);
        }
        L = I;
    } while (L < R);
}

} // namespace varnoki::reference
