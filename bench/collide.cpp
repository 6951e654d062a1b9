// SPDX-License-Identifier: MIT
// varnoki-collide: writes a W3C extended log whose GET requests carry N
// distinct cs-uri-stem values that all share one 64-bit hash under the
// tally's first hash function (an unkeyed multiply-xorshift over 8-byte
// blocks, copied below as OldHash), or, with --random, N random values of the
// same length and alphabet for comparison. It is the hash-flooding case of
// the benchmarks: with that hash, counting the crafted log costs time
// quadratic in N; with a keyed hash it must cost about what the random log
// costs.
//
//   varnoki-collide --count 1000000 > crafted.log
//   varnoki-collide --count 1000000 --random > random.log
//
// How the values are found. Every value is '/' and 15 characters of a
// 64-letter alphabet (A-Z a-z 0-9 - _), so 16 bytes: two 8-byte blocks a and
// b, and the hash is Fin(Step(Step(h0 ^ a) ^ b)) with
//   Step(x) = y ^ (y >> 29), y = x * kMul,
// and Fin the xorshift-multiply avalanche. Fin and Step are both bijections
// (odd multipliers have inverses mod 2^64, x ^ (x >> s) is undone by
// repeating it), so for a target hash H the state before the last block must
// be C = Step^-1(Fin^-1(H)), and b = C ^ Step(h0 ^ a) for any a. The first
// block is chosen freely; the second is then fixed and must happen to be
// printable, which a random 8-byte word is with chance 4^-8. The search
// prunes in stages, because the low k bits of a product depend only on the
// low k bits of its factors: a's low six bytes fix bits 0..18 of Step(h0 ^ a)
// and so b's bytes 0 and 1 (1 prefix in 16 passes); the seventh byte fixes
// bits up to 26 and so b's byte 2 (1 in 4 passes); only then are the 64 last
// bytes tried for b's bytes 3..7. That is about 1,100 multiplications per
// value, spread over all CPUs: 10^6 values take a few seconds. The prefixes
// come from a counter through a bijection, and a value is fixed by its first
// block, so every value is distinct by construction.
//
// --key K models the same construction with a known key mixed into the
// starting state (0, the default, is the tally's hash as it was): a seed
// that an attacker knows or can learn buys nothing.

#include <sched.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

constexpr std::uint64_t kMul = 0x9E3779B97F4A7C15ull;
constexpr std::uint64_t kFin1 = 0xFF51AFD7ED558CCDull;
constexpr std::uint64_t kFin2 = 0xC4CEB9FE1A85EC53ull;
constexpr std::uint64_t kBasis = 0xCBF29CE484222325ull;
constexpr std::size_t kLength = 16;
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
static_assert(sizeof kAlphabet == 65);

// The tally's hash as it was, with `key` mixed into the starting state
// (key 0: exactly the old function).
std::uint64_t OldHash(std::string_view s, std::uint64_t key) noexcept {
    std::uint64_t h = kBasis ^ key ^ (s.size() * kMul);
    const char* p = s.data();
    std::size_t n = s.size();
    while (n >= 8) {
        std::uint64_t v;
        std::memcpy(&v, p, 8);
        h = (h ^ v) * kMul;
        h ^= h >> 29;
        p += 8;
        n -= 8;
    }
    if (n > 0) {
        std::uint64_t v = 0;
        std::memcpy(&v, p, n);
        h = (h ^ v) * kMul;
        h ^= h >> 29;
    }
    h ^= h >> 33;
    h *= kFin1;
    h ^= h >> 33;
    h *= kFin2;
    h ^= h >> 33;
    return h;
}

// The inverse of an odd number mod 2^64 (Newton's iteration doubles the
// correct low bits each step).
constexpr std::uint64_t Inverse(std::uint64_t a) noexcept {
    std::uint64_t x = a; // correct to 3 bits for odd a
    for (int i = 0; i < 6; ++i) {
        x *= 2 - a * x;
    }
    return x;
}
static_assert(Inverse(kMul) * kMul == 1 && Inverse(kFin1) * kFin1 == 1 &&
              Inverse(kFin2) * kFin2 == 1);

// Undoes y = x ^ (x >> s).
constexpr std::uint64_t UnXorShift(std::uint64_t y, int s) noexcept {
    std::uint64_t x = y;
    for (int i = 0; i < 64 / s + 1; ++i) {
        x = y ^ (x >> s);
    }
    return x;
}

constexpr std::uint64_t Step(std::uint64_t x) noexcept {
    const std::uint64_t y = x * kMul;
    return y ^ (y >> 29);
}

constexpr std::uint64_t UnStep(std::uint64_t h) noexcept {
    return UnXorShift(h, 29) * Inverse(kMul);
}

constexpr std::uint64_t UnFin(std::uint64_t h) noexcept {
    h = UnXorShift(h, 33) * Inverse(kFin2);
    h = UnXorShift(h, 33) * Inverse(kFin1);
    return UnXorShift(h, 33);
}

struct Options {
    long long count = 100000;
    bool random = false;
    bool values = false;
    std::uint64_t key = 0;
    std::uint64_t hash = 0x21494B4F4E524156ull; // "VARNOKI!" read as little-endian
    std::uint64_t seed = 1;
    unsigned threads = 0; // 0: every CPU the process may run on
};

[[noreturn]] void Usage(int code) {
    std::fputs(
        "usage: varnoki-collide [--count N] [--random] [--key K] [--hash H] [--seed S] "
        "[--values] [--threads N]\n"
        "  --count N  number of distinct values (default 100000)\n"
        "  --random   random values of the same form instead of colliding ones\n"
        "  --key K    key mixed into the old hash's starting state (default 0: the old hash)\n"
        "  --hash H   the 64-bit hash every crafted value shares\n"
        "  --seed S   picks which values (default 1)\n"
        "  --values   print the bare values, one a line, instead of a log\n"
        "  --threads N  threads of the search (default: every CPU it may use)\n"
        "Numbers may be decimal or 0x-prefixed hex.\n",
        code == 0 ? stdout : stderr);
    std::exit(code);
}

std::uint64_t Number(const char* text) {
    char* end = nullptr;
    errno = 0;
    const unsigned long long v = std::strtoull(text, &end, 0);
    if (errno != 0 || end == text || *end != '\0') {
        std::fprintf(stderr, "varnoki-collide: not a number: %s\n", text);
        Usage(64);
    }
    return v;
}

// Writes the values as a log or one a line, through one large buffer.
class Writer {
public:
    explicit Writer(bool bare) : bare_(bare) {
        out_.reserve(1 << 22);
        if (!bare_) {
            out_ += "#Software: varnoki-collide\n#Version: 1.0\n#Date: 2026-01-01 00:00:00\n"
                    "#Fields: date time cs-method cs-uri-stem sc-status\n";
        }
    }
    void Add(const char* value) {
        if (!bare_) {
            out_ += "2026-01-01 00:00:00 GET ";
        }
        out_.append(value, kLength);
        out_ += bare_ ? "\n" : " 200\n";
        if (out_.size() > (1u << 22) - 64) {
            Flush();
        }
    }
    bool Finish() {
        Flush();
        return std::fflush(stdout) == 0 && !std::ferror(stdout);
    }

private:
    void Flush() {
        std::fwrite(out_.data(), 1, out_.size(), stdout);
        out_.clear();
    }
    bool bare_;
    std::string out_;
};

// Counter i (below 2^30) to five alphabet letters, through a bijection of
// [0, 2^30) so that consecutive prefixes do not share their first letters.
void Prefix(std::uint64_t i, std::uint64_t seed, char* out) {
    constexpr std::uint64_t kMask = (std::uint64_t{1} << 30) - 1;
    std::uint64_t x = (i * 0x5DEECE66Dull + seed * 0x9E3779B9ull) & kMask;
    for (int k = 0; k < 5; ++k) {
        out[k] = kAlphabet[x & 63];
        x >>= 6;
    }
}

struct Search {
    std::uint64_t h0; // the state before the first block
    std::uint64_t c;  // the state wanted before the second block
    std::uint64_t key;
    std::uint64_t hash;
    std::uint64_t seed;
    bool printable[256] = {};

    Search(const Options& o)
        : h0(kBasis ^ o.key ^ (kLength * kMul)), c(UnStep(UnFin(o.hash))), key(o.key), hash(o.hash),
          seed(o.seed) {
        for (const char* ch = kAlphabet; *ch != '\0'; ++ch) {
            printable[static_cast<unsigned char>(*ch)] = true;
        }
    }

    bool Printable(std::uint64_t w, int from, int to) const noexcept {
        for (int k = from; k < to; ++k) {
            if (!printable[(w >> (8 * k)) & 0xFF]) {
                return false;
            }
        }
        return true;
    }

    // The second blocks of the prefixes [from, to), appended to `out` as
    // whole values. Three stages: the low 48 bits of the first block fix
    // bits 0..18 of Step and so the second block's bytes 0 and 1; the low 56
    // bits fix its byte 2; the last byte fixes the rest.
    void Run(std::uint64_t from, std::uint64_t to, std::string& out) const {
        constexpr std::uint64_t kLow48 = (std::uint64_t{1} << 48) - 1;
        constexpr std::uint64_t kLow56 = (std::uint64_t{1} << 56) - 1;
        char value[kLength] = {'/'};
        for (std::uint64_t i = from; i < to; ++i) {
            Prefix(i, seed, value + 1);
            std::uint64_t a5 = 0; // bytes 0..5; 6 and 7 still 0
            std::memcpy(&a5, value, 6);
            if (!Printable(c ^ Step((h0 ^ a5) & kLow48), 0, 2)) {
                continue;
            }
            for (const char* c6 = kAlphabet; *c6 != '\0'; ++c6) {
                const std::uint64_t a6 = a5 | std::uint64_t{static_cast<unsigned char>(*c6)} << 48;
                if (!Printable(c ^ Step((h0 ^ a6) & kLow56), 2, 3)) {
                    continue;
                }
                for (const char* c7 = kAlphabet; *c7 != '\0'; ++c7) {
                    const std::uint64_t a = a6 | std::uint64_t{static_cast<unsigned char>(*c7)}
                                                     << 56;
                    const std::uint64_t b = c ^ Step(h0 ^ a);
                    if (!Printable(b, 0, 8)) {
                        continue;
                    }
                    std::memcpy(value, &a, 8);
                    std::memcpy(value + 8, &b, 8);
                    out.append(value, kLength);
                }
            }
        }
    }
};

unsigned Threads() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) {
        return static_cast<unsigned>(CPU_COUNT(&set));
    }
    return std::max(1u, std::thread::hardware_concurrency());
}

// Rounds of one block of prefixes per thread; the blocks' values are taken in
// block order, so the output depends only on the options.
int Crafted(const Options& o, Writer& out) {
    const Search search(o);
    const unsigned threads = o.threads != 0 ? o.threads : Threads();
    constexpr std::uint64_t kBlock = 1 << 16; // about 4,000 values
    constexpr std::uint64_t kPrefixes = std::uint64_t{1} << 30;
    long long found = 0;
    std::uint64_t next = 0;
    std::vector<std::string> blocks(threads);
    while (found < o.count) {
        if (next >= kPrefixes) {
            std::fputs("varnoki-collide: ran out of prefixes\n", stderr);
            return 1;
        }
        std::vector<std::thread> pool;
        for (unsigned t = 0; t < threads; ++t) {
            const std::uint64_t from = std::min(kPrefixes, next + t * kBlock);
            const std::uint64_t to = std::min(kPrefixes, from + kBlock);
            blocks[t].clear();
            pool.emplace_back([&search, &blocks, t, from, to] { search.Run(from, to, blocks[t]); });
        }
        for (std::thread& th : pool) {
            th.join();
        }
        next += threads * kBlock;
        for (const std::string& block : blocks) {
            for (std::size_t k = 0; k + kLength <= block.size() && found < o.count; k += kLength) {
                const std::string_view value(block.data() + k, kLength);
                if (OldHash(value, o.key) != o.hash) {
                    std::fputs("varnoki-collide: internal error: a value misses the hash\n",
                               stderr);
                    return 1;
                }
                out.Add(value.data());
                ++found;
            }
        }
    }
    std::fprintf(stderr,
                 "varnoki-collide: %lld distinct %zu-byte values sharing hash 0x%016" PRIx64
                 " (key 0x%016" PRIx64 ")\n",
                 found, kLength, o.hash, o.key);
    return 0;
}

int Random(const Options& o, Writer& out) {
    std::mt19937_64 rng(o.seed);
    char value[kLength];
    value[0] = '/';
    for (long long i = 0; i < o.count; ++i) {
        Prefix(static_cast<std::uint64_t>(i), o.seed, value + 1); // distinct
        for (std::size_t k = 6; k < kLength; ++k) {
            value[k] = kAlphabet[rng() & 63];
        }
        out.Add(value);
    }
    std::fprintf(stderr, "varnoki-collide: %lld distinct random %zu-byte values\n", o.count,
                 kLength);
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto next = [&]() -> const char* {
            if (i + 1 >= argc) {
                Usage(64);
            }
            return argv[++i];
        };
        if (a == "--count") {
            o.count = static_cast<long long>(Number(next()));
        } else if (a == "--random") {
            o.random = true;
        } else if (a == "--key") {
            o.key = Number(next());
        } else if (a == "--hash") {
            o.hash = Number(next());
        } else if (a == "--seed") {
            o.seed = Number(next());
        } else if (a == "--threads") {
            o.threads = static_cast<unsigned>(Number(next()));
        } else if (a == "--values") {
            o.values = true;
        } else if (a == "-h" || a == "--help") {
            Usage(0);
        } else {
            Usage(64);
        }
    }
    if (o.count < 0 || o.count > (1ll << 30)) {
        std::fputs("varnoki-collide: --count must be between 0 and 2^30\n", stderr);
        return 64;
    }
    Writer out(o.values);
    const int rc = o.random ? Random(o, out) : Crafted(o, out);
    if (!out.Finish()) {
        std::fputs("varnoki-collide: cannot write the output\n", stderr);
        return 1;
    }
    return rc;
}
