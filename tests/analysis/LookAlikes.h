// SPDX-License-Identifier: MIT
// A stream of values that a cheap hash of a value's ends cannot tell apart,
// for the tests of the tallies' counting in bulk.
#pragma once

#include <cstddef>
#include <random>
#include <string>
#include <vector>

namespace varnoki::testing {

// `n` values in phases of 3,000: a few values of one size again and again,
// alike in their first and last eight bytes and told apart by the bytes
// between; then as many new values of that shape; then the short values
// (empty, a NUL inside, ends that overlap) mixed with the few again.
inline std::vector<std::string> LookAlikes(std::size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    const auto alike = [](std::size_t k) {
        std::string middle = std::to_string(k);
        middle.insert(0, 7 - middle.size(), '0');
        return "/samehead" + middle + "sametail";
    };
    static const std::string kShort[] = {"",      "a",        "ab",        "abc",
                                         "aXc",   "aYc",      "abcd",      "abcXdef",
                                         "abcYdef", std::string("x\0y", 3), std::string("x\0z", 3),
                                         "12345678", "123456789", "1234X5678", "1234Y5678"};
    std::vector<std::string> values;
    values.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        switch (i / 3000 % 3) {
        case 0:
            values.push_back(alike(rng() % 40));
            break;
        case 1:
            values.push_back(alike(100 + i));
            break;
        default:
            values.push_back(rng() % 2 == 0 ? kShort[rng() % std::size(kShort)]
                                            : alike(rng() % 40));
            break;
        }
    }
    return values;
}

} // namespace varnoki::testing
