// SPDX-License-Identifier: MIT
// varnoki-report-bench: builds a report window offscreen and measures
// ShowGraphs for 10^3 .. 10^6 distinct values: the time to show the rows
// (ShowGraphs and the first paint), the resident memory that adds, and the
// time to repaint after scrolling one page. Short values fit their text
// boxes; long ones (user-agent sized) are drawn elided.
//
//   varnoki-report-bench                    every size, short and long values,
//                                           each in a fresh process
//   varnoki-report-bench --rows N [--long]  one size, one table line

#include "Childwin.h"
#include "Graphs.h"

#include <QApplication>
#include <QMdiArea>
#include <QScrollBar>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

double ResidentMiB() {
    long pages = 0;
    long resident = 0;
    if (FILE* file = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(file, "%ld %ld", &pages, &resident) != 2) {
            resident = 0;
        }
        std::fclose(file);
    }
    return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) /
           (1024.0 * 1024.0);
}

double MillisecondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
        .count();
}

int RunOne(int argc, char** argv, long rows, bool longValues) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }
    QApplication app(argc, argv);
    QMdiArea area;
    area.resize(1024, 768);
    area.show();
    auto* child = new TMDIChild;
    area.addSubWindow(child);
    child->resize(800, 600);
    child->show();
    QApplication::processEvents();

    // A tally of `rows` distinct values with counts 1 .. 7.
    child->FieldName() = longValues ? "cs(User-Agent)" : "cs-uri-stem";
    char value[256];
    for (long i = 0; i < rows; ++i) {
        if (longValues) {
            std::snprintf(value, sizeof value,
                          "Mozilla/5.0+(X11;+Linux+x86_64)+AppleWebKit/537.36+(KHTML,+like+Gecko)+"
                          "Chrome/120.0.%ld.%07ld+Safari/537.36",
                          i % 97, i);
        } else {
            std::snprintf(value, sizeof value, "/site/section-%ld/page-%07ld.htm", i % 97, i);
        }
        for (long hit = 0; hit <= i % 7; ++hit) {
            child->URLList().AddURL(value);
        }
    }

    const double before = ResidentMiB();
    const auto start = std::chrono::steady_clock::now();
    child->ShowGraphs();
    child->Graphs->viewport()->repaint();
    const double showMs = MillisecondsSince(start);
    const double addedMiB = ResidentMiB() - before;

    // Page down repeatedly from the top, repainting each time.
    TGraphs* graphs = child->Graphs;
    const int pages = 50;
    std::vector<double> times;
    for (int i = 0; i < pages; ++i) {
        const auto t = std::chrono::steady_clock::now();
        graphs->SetScrollPosition(graphs->ScrollPosition() +
                                  graphs->verticalScrollBar()->pageStep());
        graphs->viewport()->repaint();
        times.push_back(MillisecondsSince(t));
    }
    std::sort(times.begin(), times.end());
    std::printf("%9ld %6s %12.1f %12.1f %16.3f %9lld\n", rows, longValues ? "long" : "short",
                showMs, addedMiB, times[times.size() / 2],
                static_cast<long long>(graphs->RowCount()));
    std::fflush(stdout);
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    if ((argc == 3 || argc == 4) && std::strcmp(argv[1], "--rows") == 0) {
        const bool longValues = argc == 4 && std::strcmp(argv[3], "--long") == 0;
        return RunOne(argc, argv, std::atol(argv[2]), longValues);
    }
    std::printf("%9s %6s %12s %12s %16s %9s\n", "values", "kind", "show ms", "added MiB",
                "page repaint ms", "rows");
    std::fflush(stdout);
    int status = 0;
    for (const char* kind : {"", " --long"}) {
        for (const long rows : {1000L, 10000L, 100000L, 1000000L}) {
            const std::string command =
                std::string("'") + argv[0] + "' --rows " + std::to_string(rows) + kind;
            if (std::system(command.c_str()) != 0) {
                status = 1;
            }
        }
    }
    return status;
}
