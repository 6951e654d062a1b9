// SPDX-License-Identifier: MIT
// varnoki-tally: the report of one log on the command line. It runs the same
// analysis as the report window and prints what the window would show, top
// row first, then the status text.

#include "LogAnalysis.h"

#include <cstdio>
#include <cstring>
#include <exception>
#include <new>
#include <string>
#include <string_view>

namespace {

constexpr int kExitFailure = 1; // the report window would close
constexpr int kExitNoFile = 2;  // not an existing regular file
constexpr int kExitUsage = 64;  // EX_USAGE

const char kUsage[] = "usage: varnoki-tally FILE FIELD\n"
                      "       varnoki-tally --fields FILE\n";

const char kHelp[] = "Counts the GET requests of a W3C extended log file by the value of one\n"
                     "field and prints one line per distinct value, largest count first:\n"
                     "the value, its count in parentheses, a TAB and its whole percentage;\n"
                     "then the field and the total, as in cs-uri-stem( total:1234).\n"
                     "\n"
                     "  --fields FILE  print the field names of the file's #Fields: directive\n"
                     "  --help         show this help\n"
                     "  --version      show the version\n"
                     "\n"
                     "Exit status: 0 on success, 1 when the file cannot be read or holds no\n"
                     "data to count, 2 when FILE is not an existing regular file, 64 on a\n"
                     "usage error.\n";

// Output goes through one large buffer: a tally can have millions of rows.
class Out {
public:
    Out() { std::setvbuf(stdout, nullptr, _IOFBF, 1 << 20); }
    void Write(std::string_view s) { std::fwrite(s.data(), 1, s.size(), stdout); }
    void Put(char c) { std::fputc(c, stdout); }
    bool Finish() { return std::fflush(stdout) == 0 && !std::ferror(stdout); }
};

int Fail(const std::string& file, const char* cause) {
    std::fprintf(stderr, "varnoki-tally: %s: %s\n", file.c_str(), cause);
    return kExitFailure;
}

int Run(const std::string& file, const std::string* field) {
    if (!varnoki::FileExists(file)) {
        std::fprintf(stderr, "varnoki-tally: %s: not an existing regular file\n", file.c_str());
        return kExitNoFile;
    }
    varnoki::TLogAnalysis log;
    try {
        log.LogLines.LoadFromFile(file);
    } catch (const varnoki::EFOpenError&) {
        return Fail(file, "cannot be opened for reading (or another program holds it open for "
                          "writing)");
    } catch (const std::bad_alloc&) {
        return Fail(file, "does not fit in memory");
    }
    try {
        log.ReadFieldNames();
    } catch (const varnoki::EStringListError&) {
        return Fail(file, "the file is empty");
    }
    Out out;
    if (field == nullptr) {
        for (std::int64_t i = 0; i < log.FieldNames.Count(); ++i) {
            out.Write(log.FieldNames[i]);
            out.Put('\n');
        }
        return out.Finish() ? 0 : kExitFailure;
    }
    log.FieldName = *field;
    try {
        log.CountRequests();
    } catch (const varnoki::EStringListError&) {
        return Fail(file, "the file holds header lines only");
    }
    log.URLList.Sort();
    // The report stacks its rows with the last record on top.
    const std::int64_t total = log.URLList.Total;
    for (std::int64_t i = log.URLList.GetCount() - 1; i >= 0; --i) {
        const std::int64_t count = log.URLList.CountAt(i);
        out.Write(varnoki::RowText(log.URLList.URLAt(i), count));
        out.Put('\t');
        out.Write(std::to_string(varnoki::PercentOf(count, total)));
        out.Put('\n');
    }
    out.Write(varnoki::StatusText(log.FieldName, total));
    out.Put('\n');
    if (!out.Finish()) {
        std::fprintf(stderr, "varnoki-tally: cannot write the output: %s\n", std::strerror(errno));
        return kExitFailure;
    }
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    if (argc == 2 && std::strcmp(argv[1], "--help") == 0) {
        std::fputs(kUsage, stdout);
        std::fputs("\n", stdout);
        std::fputs(kHelp, stdout);
        return 0;
    }
    if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
        std::puts("varnoki-tally 1.0");
        return 0;
    }
    try {
        if (argc == 3 && std::strcmp(argv[1], "--fields") == 0) {
            return Run(argv[2], nullptr);
        }
        if (argc == 3 && argv[1][0] != '-') {
            const std::string field = argv[2];
            return Run(argv[1], &field);
        }
        if (argc == 4 && std::strcmp(argv[1], "--") == 0) {
            const std::string field = argv[3];
            return Run(argv[2], &field);
        }
    } catch (const std::bad_alloc&) {
        std::fputs("varnoki-tally: out of memory\n", stderr);
        return kExitFailure;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "varnoki-tally: %s\n", e.what());
        return kExitFailure;
    }
    std::fputs(kUsage, stderr);
    return kExitUsage;
}
