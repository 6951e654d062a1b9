// SPDX-License-Identifier: MIT
// The keyed hash of the tally. Values come from whoever sent the requests, so
// the hash must not let anyone compute values that collide: SipHash with a
// random key drawn once per process from the system's random source.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace varnoki::hash {

struct Key {
    std::uint64_t k0;
    std::uint64_t k1;
};

// This process's key, drawn on first use (getrandom, else /dev/urandom).
const Key& ProcessKey() noexcept;

// SipHash-c-d of `data` under `key`, as its authors define it. The tally uses
// SipHash-1-3, the variant hash tables of Rust and Python use.
namespace detail {

inline std::uint64_t Rotl(std::uint64_t x, int b) noexcept {
    return (x << b) | (x >> (64 - b));
}

struct State {
    std::uint64_t v0, v1, v2, v3;

    void Round() noexcept {
        v0 += v1;
        v1 = Rotl(v1, 13);
        v1 ^= v0;
        v0 = Rotl(v0, 32);
        v2 += v3;
        v3 = Rotl(v3, 16);
        v3 ^= v2;
        v0 += v3;
        v3 = Rotl(v3, 21);
        v3 ^= v0;
        v2 += v1;
        v1 = Rotl(v1, 17);
        v1 ^= v2;
        v2 = Rotl(v2, 32);
    }
};

// The last n bytes (0 < n < 8) at p as a little-endian word, read with a
// few loads that stay inside the data instead of a copy of variable size:
// with `wordBefore`, the word that ends where the data ends.
inline std::uint64_t Tail(const char* p, std::size_t n, bool wordBefore) noexcept {
    if (wordBefore) {
        std::uint64_t w;
        std::memcpy(&w, p + n - 8, 8);
        return w >> (8 * (8 - n));
    }
    if (n >= 4) {
        std::uint32_t lo;
        std::uint32_t hi;
        std::memcpy(&lo, p, 4);
        std::memcpy(&hi, p + n - 4, 4);
        return std::uint64_t{lo} | std::uint64_t{hi} << (8 * (n - 4));
    }
    const auto byte = [p](std::size_t i) {
        return std::uint64_t{static_cast<unsigned char>(p[i])} << (8 * i);
    };
    return byte(0) | byte(n / 2) | byte(n - 1);
}

} // namespace detail

template <int C, int D> std::uint64_t SipHash(const Key& key, std::string_view data) noexcept {
    detail::State s{key.k0 ^ 0x736f6d6570736575ULL, key.k1 ^ 0x646f72616e646f6dULL,
                    key.k0 ^ 0x6c7967656e657261ULL, key.k1 ^ 0x7465646279746573ULL};
    const char* p = data.data();
    std::size_t n = data.size();
    while (n >= 8) {
        std::uint64_t m;
        std::memcpy(&m, p, 8); // little-endian, as the definition reads words
        s.v3 ^= m;
        for (int i = 0; i < C; ++i) {
            s.Round();
        }
        s.v0 ^= m;
        p += 8;
        n -= 8;
    }
    std::uint64_t last = static_cast<std::uint64_t>(data.size()) << 56;
    if (n > 0) {
        last |= detail::Tail(p, n, data.size() >= 8);
    }
    s.v3 ^= last;
    for (int i = 0; i < C; ++i) {
        s.Round();
    }
    s.v0 ^= last;
    s.v2 ^= 0xff;
    for (int i = 0; i < D; ++i) {
        s.Round();
    }
    return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

inline std::uint64_t Hash(const Key& key, std::string_view data) noexcept {
    return SipHash<1, 3>(key, data);
}

} // namespace varnoki::hash
