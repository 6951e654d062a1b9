// SPDX-License-Identifier: MIT
// varnoki-genlog: writes a synthetic IIS-style W3C extended log for the
// benchmarks. Values follow a Zipf-like law (a few URLs and clients dominate,
// a long tail stays distinct); the output depends only on the options.
// With --format combined it writes the same requests as Apache's and nginx's
// Combined Log Format does, its times in a zone five hours west of UTC, so
// that a tally of either log by the same field gives the same rows (the user
// agent aside, which W3C writes with + for spaces).
//
//   varnoki-genlog --mb 1024 --crlf --urls 50000 --ips 200000 > big.log
//   varnoki-genlog --lines 4000000 --format combined > access.log

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

// The order here is shared: the format string in main writes its values in this order, and
// ToCombined picks them out by position (method is f[3], client f[8], time-taken f[14]), so a
// field added or moved must change in all three places.
const char kFields[] = "date time s-ip cs-method cs-uri-stem cs-uri-query s-port cs-username c-ip "
                       "cs(User-Agent) cs(Referer) sc-status sc-substatus sc-win32-status "
                       "time-taken";
// Spaces are written as + because a space separates the fields of a W3C line. The pick in main is
// rng() % 6, so the divisor has to follow the length of this list.
const char* const kAgents[] = {
    "Mozilla/5.0+(Windows+NT+10.0;+Win64;+x64)+AppleWebKit/537.36+(KHTML,+like+Gecko)+Chrome/"
    "120.0+Safari/537.36",
    "Mozilla/5.0+(X11;+Linux+x86_64;+rv:121.0)+Gecko/20100101+Firefox/121.0",
    "Mozilla/5.0+(iPhone;+CPU+iPhone+OS+17_2+like+Mac+OS+X)+AppleWebKit/605.1.15",
    "curl/8.5.0",
    "Googlebot/2.1+(+http://www.google.com/bot.html)",
    "-",
};
const char* const kExts[] = {".htm", ".html", ".aspx", ".css", ".js", ".png", ".jpg", ".gif", "/"};

// A negative mb or lines means the option was not given. If both are given, both apply and
// whichever is reached first ends the log.
struct Options {
    double mb = -1;
    long long lines = -1;
    int urls = 5000;
    int ips = 20000;
    double zipf = 1.1;
    bool crlf = false;
    bool combined = false;
    unsigned seed = 1;
};

[[noreturn]] void Usage() {
    std::fputs("usage: varnoki-genlog [--mb N | --lines N] [--urls N] [--ips N] [--zipf S] "
               "[--crlf] [--seed N] [--format w3c|combined]\n",
               stderr);
    std::exit(64);
}

// Samples ranks 0..n-1 with weight 1/(rank+1)^s.
class Zipf {
public:
    // Stores running sums of the weights, not the weights themselves: n = 3 and s = 1 give 1, 1.5
    // and 1.833. n must be at least 1, since sampling reads the last sum; main clamps its counts
    // to that.
    Zipf(int n, double s) : cum_(static_cast<std::size_t>(n)) {
        double acc = 0;
        for (int k = 0; k < n; ++k) {
            acc += 1.0 / std::pow(k + 1.0, s);
            cum_[static_cast<std::size_t>(k)] = acc;
        }
    }
    // Draws a point between 0 and the total and returns the first rank whose running sum reaches
    // it. With the sums 1, 1.5 and 1.833, a draw of 1.2 gives rank 1. Rank 0 owns the widest
    // stretch, so it comes up most often when s is positive.
    template <class Rng> int operator()(Rng& rng) const {
        const double x = std::uniform_real_distribution<double>(0, cum_.back())(rng);
        return static_cast<int>(std::lower_bound(cum_.begin(), cum_.end(), x) - cum_.begin());
    }

private:
    std::vector<double> cum_;
};

bool IsLeap(int y) {
    return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0);
}

// m runs from 1 to 12.
int DaysIn(int y, int m) {
    static const int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && IsLeap(y) ? 29 : kDays[m - 1];
}

// The W3C line `w3c` (fields as kFields names them) as a Combined Log Format
// line with the same request; returns its length in `out`.
int ToCombined(const char* w3c, char* out, std::size_t size, const char* nl) {
    // Splitting at every single space works only because no value contains one; the indexes below
    // need all fifteen fields to be present.
    std::vector<std::string> f;
    std::string cur;
    for (const char* p = w3c; *p != '\0' && *p != '\r' && *p != '\n'; ++p) {
        if (*p == ' ') {
            f.push_back(cur);
            cur.clear();
        } else {
            cur += *p;
        }
    }
    // The last field has no space after it, so the loop leaves it in cur.
    f.push_back(cur);
    // date time s-ip method stem query port user c-ip agent referer status sub win32 taken
    int y = 0, mo = 0, d = 0, h = 0, mi = 0, se = 0;
    std::sscanf(f[0].c_str(), "%d-%d-%d", &y, &mo, &d);
    std::sscanf(f[1].c_str(), "%d:%d:%d", &h, &mi, &se);
    h -= 5; // the local time of a zone at -0500
    // Borrows from the day, then the month, then the year: 2026-01-01 02:00 becomes hour -3, so
    // 21:00 on 31 December 2025.
    if (h < 0) {
        h += 24;
        if (--d == 0) {
            if (--mo == 0) {
                mo = 12;
                --y;
            }
            d = DaysIn(y, mo);
        }
    }
    static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    std::string agent = f[9];
    for (char& c : agent) {
        if (c == '+') {
            c = ' ';
        }
    }
    // A lone - stands for an empty query, which must not turn into "?-" in the request target.
    const std::string target = f[5] == "-" ? f[4] : f[4] + "?" + f[5];
    // The size is derived from time-taken instead of drawn, so this format uses no random numbers
    // of its own: 1999 gives 73963.
    const long bytes = std::atol(f[14].c_str()) * 37 % 100000;
    return std::snprintf(out, size,
                         "%s %s %s [%02d/%s/%04d:%02d:%02d:%02d -0500] \"%s %s HTTP/1.1\" %s %ld "
                         "\"%s\" \"%s\"%s",
                         f[8].c_str(), "-", f[7].c_str(), d, kMonths[mo - 1], y, h, mi, se,
                         f[3].c_str(), target.c_str(), f[11].c_str(), bytes, f[10].c_str(),
                         agent.c_str(), nl);
}

} // namespace

int main(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // Takes the value after an option and moves i past it, so the loop doesn't read the value
        // as an option itself.
        auto next = [&]() -> const char* {
            if (i + 1 >= argc)
                Usage();
            return argv[++i];
        };
        if (a == "--mb")
            o.mb = std::atof(next());
        else if (a == "--lines")
            o.lines = std::atoll(next());
        else if (a == "--urls")
            o.urls = std::max(1, std::atoi(next()));
        else if (a == "--ips")
            o.ips = std::max(1, std::atoi(next()));
        else if (a == "--zipf")
            o.zipf = std::atof(next());
        else if (a == "--crlf")
            o.crlf = true;
        else if (a == "--format") {
            const std::string format = next();
            if (format != "w3c" && format != "combined")
                Usage();
            o.combined = format == "combined";
        } else if (a == "--seed")
            o.seed = static_cast<unsigned>(std::atoi(next()));
        else
            Usage();
    }
    if (o.mb < 0 && o.lines < 0)
        o.lines = 10000;

    // This one generator feeds the URLs, the addresses and then the lines, so an extra draw
    // anywhere changes everything generated after it for the same seed.
    std::mt19937_64 rng(o.seed);
    const char* nl = o.crlf ? "\r\n" : "\n";
    std::vector<std::string> urls;
    const char letters[] = "abcdefghijklmnopqrstuvwxyz";
    for (int i = 0; i < o.urls; ++i) {
        std::string u;
        const int depth = static_cast<int>(rng() % 4);
        for (int d = 0; d < depth; ++d) {
            u += '/';
            const int len = 3 + static_cast<int>(rng() % 7);
            for (int c = 0; c < len; ++c)
                u += letters[rng() % 26];
        }
        // The running number i makes each URL distinct even when the random directories coincide.
        u += "/p" + std::to_string(i) + kExts[rng() % 9];
        if (u.size() > 1 && u.back() == '/' && u[u.size() - 2] == '/')
            u.pop_back();
        urls.push_back(u);
    }
    std::vector<std::string> ips;
    // Addresses may repeat, so the log can hold fewer distinct clients than --ips asks for.
    for (int i = 0; i < o.ips; ++i) {
        ips.push_back(std::to_string(1 + rng() % 223) + "." + std::to_string(rng() % 256) + "." +
                      std::to_string(rng() % 256) + "." + std::to_string(1 + rng() % 254));
    }
    const Zipf pickUrl(o.urls, o.zipf);
    // The exponent for clients is fixed; --zipf shapes the URLs only.
    const Zipf pickIp(o.ips, 0.8);
    static const char* const kMethods[] = {"GET", "POST", "HEAD", "OPTIONS"};
    static const char* const kStatuses[] = {"200", "304", "404", "500", "301", "302", "403"};

    std::string out;
    out.reserve(1 << 22);
    if (!o.combined) {
        out += "#Software: Microsoft Internet Information Services 10.0";
        out += nl;
        out += "#Version: 1.0";
        out += nl;
        out += "#Date: 2026-01-01 00:00:00";
        out += nl;
        out += "#Fields: ";
        out += kFields;
        out += nl;
    }

    // Without --mb the limit is never consulted, because the check in the loop also asks for o.mb
    // >= 0.
    const unsigned long long limit =
        o.mb >= 0 ? static_cast<unsigned long long>(o.mb * 1024 * 1024) : ~0ull;
    unsigned long long written = 0;
    long long n = 0;
    long long second = 0;
    char line[1024];
    char combined[2048];
    for (;;) {
        if (o.lines >= 0 && n >= o.lines)
            break;
        // Shares are 85% GET, 10% POST, 4% HEAD and 1% OPTIONS.
        const unsigned m = static_cast<unsigned>(rng() % 100);
        const char* method = m < 85   ? kMethods[0]
                             : m < 95 ? kMethods[1]
                             : m < 99 ? kMethods[2]
                                      : kMethods[3];
        // The last four values, 96 to 99, each select one rare status: 97 gives kStatuses[4],
        // "301".
        const unsigned s = static_cast<unsigned>(rng() % 100);
        const char* status = s < 80   ? kStatuses[0]
                             : s < 90 ? kStatuses[1]
                             : s < 96 ? kStatuses[2]
                                      : kStatuses[3 + (s - 96)];
        // The clock moves on about every fourth request, so neighbouring lines often share a
        // second and times don't run backwards within the simulated year.
        if (rng() % 4 == 0)
            ++second;
        // Months are treated as 28 days long, so every date is valid: day 30 becomes 2026-02-03.
        // After 336 days the dates start again at January 2026.
        const long long day = second / 86400;
        const long long t = second % 86400;
        int len = std::snprintf(
            line, sizeof line,
            "2026-%02lld-%02lld %02lld:%02lld:%02lld 10.0.0.1 %s %s %s 443 - %s %s %s %s 0 0 %u%s",
            1 + (day / 28) % 12, 1 + day % 28, t / 3600, (t / 60) % 60, t % 60, method,
            urls[static_cast<std::size_t>(pickUrl(rng))].c_str(),
            rng() % 5 == 0 ? "id=42&x=1" : "-", ips[static_cast<std::size_t>(pickIp(rng))].c_str(),
            kAgents[rng() % 6], rng() % 3 == 0 ? "https://example.com/" : "-", status,
            static_cast<unsigned>(rng() % 2000), nl);
        const char* text = line;
        // The conversion works on the finished W3C line, after all draws are made, which keeps the
        // requests the same in both formats.
        if (o.combined) {
            len = ToCombined(line, combined, sizeof combined, nl);
            text = combined;
        }
        // Checked before appending, so the log ends on a whole line and stays within the limit.
        // The sum covers what was flushed, what is still buffered (header included) and the new
        // line.
        if (written + out.size() + static_cast<unsigned long long>(len) > limit && o.mb >= 0)
            break;
        out.append(text, static_cast<std::size_t>(len));
        ++n;
        // Flushing 1024 bytes short of the reserved 4 MiB leaves room for the next line without
        // the buffer growing.
        if (out.size() > (1u << 22) - 1024) {
            std::fwrite(out.data(), 1, out.size(), stdout);
            written += out.size();
            out.clear();
        }
    }
    // Writes what remains since the last flush; a short log is written entirely here.
    std::fwrite(out.data(), 1, out.size(), stdout);
    return std::fflush(stdout) == 0 ? 0 : 1;
}
