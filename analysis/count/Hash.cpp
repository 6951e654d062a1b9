// SPDX-License-Identifier: MIT
#include "count/Hash.h"

#include <chrono>
#include <cstdio>
#include <cstring>

#include <sys/random.h>

namespace varnoki::hash {
namespace {

Key DrawKey() noexcept {
    Key key{};
    unsigned char bytes[sizeof key];
    std::size_t got = 0;
    while (got < sizeof bytes) {
        const ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
        if (n <= 0) {
            break;
        }
        got += static_cast<std::size_t>(n);
    }
    if (got < sizeof bytes) {
        if (std::FILE* f = std::fopen("/dev/urandom", "rbe")) {
            got = std::fread(bytes, 1, sizeof bytes, f);
            std::fclose(f);
        }
    }
    if (got < sizeof bytes) {
        // No random source at all: the clock and an address are better than
        // a fixed key, though not secret.
        const auto now =
            static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
        const auto where = reinterpret_cast<std::uintptr_t>(&key);
        std::memcpy(bytes, &now, 8);
        std::memcpy(bytes + 8, &where, 8);
    }
    std::memcpy(&key, bytes, sizeof key);
    return key;
}

} // namespace

const Key& ProcessKey() noexcept {
    static const Key key = DrawKey();
    return key;
}

} // namespace varnoki::hash
