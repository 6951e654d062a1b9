// SPDX-License-Identifier: MIT
// The stages of the analysis on an in-memory log, one at a time: cutting the
// bytes into lines, reading the names, counting by a field, sorting.
#include "LogAnalysis.h"

#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <vector>

namespace {

// An IIS-style log of about `lines` lines with `distinct` client addresses.
std::string MakeLog(int lines, int distinct, bool crlf) {
    // The fixed seed makes repeated runs of one build measure the same log.
    std::mt19937 rng(1);
    std::vector<std::string> ips;
    for (int i = 0; i < distinct; ++i) {
        // Repeats are not filtered out, so the number of different addresses can fall below the
        // parameter.
        ips.push_back(std::to_string(1 + rng() % 223) + "." + std::to_string(rng() % 256) + "." +
                      std::to_string(rng() % 256) + "." + std::to_string(1 + rng() % 254));
    }
    const char* nl = crlf ? "\r\n" : "\n";
    std::string log = std::string("#Version: 1.0") + nl +
                      "#Fields: date time s-ip cs-method cs-uri-stem cs-uri-query s-port "
                      "cs-username c-ip cs(User-Agent) sc-status time-taken" +
                      nl;
    // The mean is about 2,000 and low numbers are the likeliest, so a few paths and clients recur
    // often. In 500,000 draws the largest is expected near 26,000.
    std::geometric_distribution<int> pick(0.0005);
    for (int i = 0; i < lines; ++i) {
        log += "2026-01-01 00:00:01 10.0.0.1 ";
        log += rng() % 100 < 85 ? "GET" : "POST";
        log += " /p" + std::to_string(pick(rng) % 50000) + ".htm - 443 - ";
        log += ips[static_cast<std::size_t>(pick(rng)) % ips.size()];
        log += " Mozilla/5.0+(X11;+Linux+x86_64;+rv:121.0)+Gecko/20100101+Firefox/121.0 200 15";
        log += nl;
    }
    return log;
}

const std::string& Log() {
    // Built on the first call, then shared by the benchmarks that read it.
    static const std::string log = MakeLog(500000, 200000, true);
    return log;
}

void BM_SetText(benchmark::State& state) {
    for (auto _ : state) {
        varnoki::TStringList lines;
        lines.SetText(Log());
        benchmark::DoNotOptimize(lines.Count());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * Log().size()));
}
BENCHMARK(BM_SetText)->Unit(benchmark::kMillisecond);

void BM_CountRequests(benchmark::State& state, const char* field) {
    varnoki::TLogAnalysis log;
    // Loading and name reading stay outside the loop, so only counting is timed.
    log.LogLines.SetText(Log());
    log.ReadFieldNames();
    log.FieldName = field;
    for (auto _ : state) {
        log.CountRequests();
        benchmark::DoNotOptimize(log.URLList.Total);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * Log().size()));
    state.counters["distinct"] = static_cast<double>(log.URLList.GetCount());
}
BENCHMARK_CAPTURE(BM_CountRequests, uri, "cs-uri-stem")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_CountRequests, ip, "c-ip")->Unit(benchmark::kMillisecond);

void BM_Sort(benchmark::State& state) {
    const auto distinct = static_cast<int>(state.range(0));
    // Declared outside the loop, so each iteration sorts a different list.
    std::mt19937 rng(2);
    for (auto _ : state) {
        // Sorting an already sorted list would measure something else, so each iteration builds a
        // fresh one with the clock stopped.
        state.PauseTiming();
        varnoki::TURLLIST list;
        // The probability must stay below 1, so distinct has to exceed 20. For 1000 it is 0.02
        // with a mean of 49, and the 4,000 draws are expected to reach only about 400, so the list
        // holds fewer different keys than the argument says.
        std::geometric_distribution<int> pick(20.0 / distinct);
        for (int i = 0; i < distinct * 4; ++i)
            list.AddURL(std::to_string(pick(rng) % distinct));
        state.ResumeTiming();
        list.Sort();
        benchmark::DoNotOptimize(list.GetCount());
    }
}
BENCHMARK(BM_Sort)->Arg(1000)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
