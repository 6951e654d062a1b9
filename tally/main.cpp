// SPDX-License-Identifier: MIT
// varnoki-tally: the report of one or more logs on the command line. It runs
// the same analysis as the report window and prints what the window would
// show, top row first, then the status text; or the same rows as TSV, CSV or
// JSON for scripts.

#include "Format.h"
#include "LogAnalysis.h"
#include "Merge.h"
#include "Partial.h"
#include "VarnokiVersion.h"
#include "Writers.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <getopt.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using varnoki::tally::AppendForTerminal;
using varnoki::tally::FormatWriter;
using varnoki::tally::NeedsTerminalEscape;

constexpr int kExitSuccess = 0;
constexpr int kExitFailure = 1; // the report window would close, or no output
constexpr int kExitNoFile = 2;  // not an existing regular file, FIFO or device
constexpr int kExitUsage = 64;  // EX_USAGE

// The operand that stands for standard input.
constexpr std::string_view kStandardInput = "-";

const char kUsage[] = "usage: varnoki-tally [OPTIONS] FILE... FIELD\n"
                      "       varnoki-tally --fields FILE\n"
                      "       varnoki-tally --merge [--format F] [--top N] PARTIAL...\n"
                      "       varnoki-tally --help | --version\n";

const char kHelp[] =
    "Counts the GET requests of W3C extended log files by the value of one field\n"
    "and prints one row per distinct value, largest count first; rows of equal\n"
    "count stand in the order the report window shows them. A FILE of - is\n"
    "standard input (write ./- for a file of that name). A FILE that is a FIFO or\n"
    "a character device, such as <(zcat old.log.gz) or /dev/stdin, is read as\n"
    "standard input is; a pipe can be read only once, so - (or one FIFO) given\n"
    "twice is a usage error. Directories, sockets and block devices are refused.\n"
    "\n"
    "Several files give one tally: each file is read with its own #Fields:\n"
    "directive, so FIELD may stand at a different position in each; the counts\n"
    "are added up, values keep the order in which they first appear across the\n"
    "files in the order given, and the rows are then ordered and their percentages\n"
    "taken over the joint total. The files are read one at a time, each freed\n"
    "before the next. A plain file is mapped, not copied; a compressed file,\n"
    "standard input and a FIFO or device are counted while they are decoded or\n"
    "read, a few megabytes at a time (a compressed stream of those is held whole\n"
    "before it is decoded).\n"
    "\n"
    "Apache and nginx access logs: a FILE without a #Fields: directive whose first\n"
    "lines are in the Common or Combined Log Format (host ident authuser [time]\n"
    "\"request\" status bytes, then \"referer\" \"user-agent\" for Combined) is counted\n"
    "by the W3C names of its fields: c-ip, x-ident, cs-username, date and time (in\n"
    "UTC), cs-method, cs-uri-stem and cs-uri-query (the target split at its first\n"
    "?, - when there is none), cs-version, sc-status, sc-bytes, and for Combined\n"
    "cs(Referer) and cs(User-Agent); quoted values have their \\\", \\\\ and \\xHH\n"
    "escapes undone. The first line past any # lines at the top, and at least half\n"
    "of the first ten, must have the shape. Lines without it are not counted;\n"
    "standard error says how many, one line per file. Filters test these fields\n"
    "as those of a W3C log.\n"
    "\n"
    "Options may stand before, between or after the operands, as with GNU tools:\n"
    "  -h, --help         show this help and exit\n"
    "  -V, --version      show the version and exit\n"
    "  --fields FILE      print the field names of FILE's #Fields: directives, one a\n"
    "                     line: the first directive's, then those later ones add\n";
// Then "  --format FORMAT" and the report formats (Writers.h), then:
const char kHelpOptions[] =
    "  --top N            print only the first N rows; the total, percentages and\n"
    "                     shares stay those of all rows\n"
    "  --allow-missing    a FIELD, or cs-method, that no directive of a file names is\n"
    "                     no error: the file is counted as the report window counts\n"
    "                     it\n"
    "  --method METHOD    count the requests of METHOD (exact bytes) in place of\n"
    "                     GET; repeatable; * counts every method\n"
    "  --where TEST       count only the lines that pass TEST, one of FIELD=VALUE,\n"
    "                     FIELD!=VALUE, FIELD~REGEX and FIELD!~REGEX; repeatable\n"
    "  --since WHEN       count only the requests at or after WHEN (UTC)\n"
    "  --until WHEN       count only the requests before WHEN (UTC)\n"
    "  --exclude-bots     leave out the requests whose cs(User-Agent) names a\n"
    "                     crawler (the pattern is in the man page)\n"
    "  --merge            join the partial tallies PARTIAL... and print them as the\n"
    "                     tally of their logs\n"
    "  --                 end of the options: every argument after it is a FILE or\n"
    "                     the FIELD, even one that starts with -\n"
    "\n"
    "Directives: the first line that holds \"#Fields:\" names the fields; after it,\n"
    "every line that begins with #Fields: is a further directive, whose names hold\n"
    "for the lines below it until the next one (a server writes a new header when\n"
    "it restarts or logs other fields). So a field that only a later directive\n"
    "names is counted on the lines below that directive. A data line that holds no\n"
    "space but TABs is cut at its TABs. Notes on standard error tell of GET\n"
    "requests under a directive that does not name FIELD, of a directive with an\n"
    "empty name (two spaces in a row), and of a file whose lines hold more or\n"
    "fewer fields than their directive names (as quoted values with spaces do,\n"
    "which are not kept whole); each note is one line per file.\n"
    "\n"
    "Formats:\n";
// Then each format's entry (Writers.h), then:
const char kHelpAfterFormats[] =
    "  percent is the whole percentage the report window shows; share is count /\n"
    "  total divided in binary64, in the fewest digits that read back to the same\n"
    "  number, without exponent (0.4, 1, 0.000125).\n"
    "\n"
    "Filters: all the rules must hold for a request to count. A --where FIELD is\n"
    "looked up in each file's directive ignoring letter case; its operator is the\n"
    "first =, !=, ~ or !~ in TEST. = and != compare bytes; ~ and !~ look for a\n"
    "match of REGEX anywhere in the field (RE2 syntax, on bytes, in time linear in\n"
    "the field). A line without FIELD fails = and ~ and passes != and !~. WHEN is\n"
    "YYYY-MM-DD, YYYY-MM-DD HH:MM or YYYY-MM-DD HH:MM:SS (or T for the space),\n"
    "tested against the date and time fields; requests without them do not count\n"
    "under --since or --until, and how many is said on standard error. An invalid\n"
    "filter is a usage error, told before any file is read.\n"
    "\n"
    "Examples:\n"
    "  varnoki-tally --exclude-bots u_ex*.log cs-uri-stem     top pages, no bots\n"
    "  varnoki-tally --where sc-status=404 u_ex*.log cs-uri-stem      404s by URL\n"
    "  varnoki-tally --method '*' --where c-ip=203.0.113.9 u_ex*.log cs-uri-stem\n"
    "  varnoki-tally --since '2026-11-14 10:00' --until '2026-11-14 11:00' \\\n"
    "      u_ex261114.log cs-uri-stem                     one hour of one day\n"
    "  varnoki-tally --method POST u_ex*.log cs-uri-stem     POST requests by URL\n"
    "\n"
    "When standard output is a terminal, values and field names in text, tsv and\n"
    "csv are shown escaped, as ls -b does but in hex: \\ as \\\\, TAB as \\t, and\n"
    "every byte of a C0 control (below 0x20), of DEL (0x7f), of a C1 control\n"
    "(U+0080 to U+009F), of a bidirectional control (U+061C, U+200E, U+200F,\n"
    "U+202A to U+202E, U+2066 to U+2069) and every byte that is not part of valid\n"
    "UTF-8 as \\xHH (U+202E as \\xe2\\x80\\xae), so that a log can neither drive\n"
    "the terminal nor turn the rest of a line round; messages on a terminal are\n"
    "shown the same way, and json there writes the bidirectional controls as \\u\n"
    "escapes (\\u202e). Piped or redirected output has the bytes as they are.\n"
    "\n"
    "A log another program holds open for writing is counted as it was when\n"
    "opened (standard error says so); one that another program opens for\n"
    "writing, truncates or rewrites while it is counted fails. A NUL byte ends a\n"
    "log's text. What a log needs in memory is weighed first against what the\n"
    "system (free memory, memory cgroups, RLIMIT_AS) can give.\n"
    "\n"
    "Exit status: 0 on success; 1 when a file cannot be read (the message says\n"
    "why: changed while read, data after its compressed stream, ...), does not\n"
    "fit in memory, holds nothing to count (empty, no text before a NUL, header\n"
    "lines only), names FIELD or cs-method in none of its directives, is a\n"
    "partial tally that is damaged or does not join the others, or the output\n"
    "cannot be written; 2 when a FILE is not an existing regular file, FIFO or\n"
    "character device; 64 on a usage error.\n";

// The formats of the report, as the help of --format lists them.
std::string ReportFormatNames() {
    std::string names = varnoki::tally::FormatNames(true);
    names.insert(varnoki::tally::Formats().front().name.size(), " (the default)");
    return names;
}

bool g_stderrIsTerminal = false;

// Outside text (a file name, a field name) as a message shows it.
std::string ForMessage(std::string_view text) {
    std::string shown;
    if (g_stderrIsTerminal && NeedsTerminalEscape(text)) {
        AppendForTerminal(shown, text);
    } else {
        shown.assign(text);
    }
    return shown;
}

std::string FileLabel(const std::string& file) {
    return file == kStandardInput ? std::string("standard input") : ForMessage(file);
}

void Message(const std::string& text) {
    const std::string line = "varnoki-tally: " + text + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
}

int Fail(const std::string& file, const std::string& cause) {
    Message(FileLabel(file) + ": " + cause);
    return kExitFailure;
}

int UsageError(const std::string& text) {
    if (!text.empty()) {
        Message(text);
    }
    std::fputs(kUsage, stderr);
    return kExitUsage;
}

// Standard output through one large buffer (a tally can have millions of
// rows), remembering the first write error so that it can be reported.
class Output {
public:
    Output() : terminal_(::isatty(STDOUT_FILENO) == 1) {
        std::setvbuf(stdout, nullptr, _IOFBF, 1 << 20);
    }
    bool Terminal() const noexcept { return terminal_; }
    bool Failed() const noexcept { return error_ != 0; }

    void Write(std::string_view s) {
        if (error_ == 0 && std::fwrite(s.data(), 1, s.size(), stdout) != s.size()) {
            error_ = errno != 0 ? errno : EIO;
        }
    }

    // Flushes; a failed write is reported and gives the failure exit status.
    int Finish() {
        if (error_ == 0 && std::fflush(stdout) != 0) {
            error_ = errno != 0 ? errno : EIO;
        }
        if (error_ == 0 && std::ferror(stdout)) {
            error_ = EIO;
        }
        if (error_ != 0) {
            Message(std::string("cannot write the output: ") + std::strerror(error_));
            return kExitFailure;
        }
        return kExitSuccess;
    }

private:
    bool terminal_;
    int error_ = 0;
};

// Why `name` is neither an existing regular file nor a stream, in words.
std::string NotRegularCause(const std::string& name) {
    struct stat st {};
    if (::stat(name.c_str(), &st) != 0) {
        const int error = errno;
        if (error == ENOENT) {
            return "no such file";
        }
        if (error == EACCES) {
            return "permission denied";
        }
        return std::strerror(error);
    }
    if (S_ISDIR(st.st_mode)) {
        return "a directory";
    }
    if (S_ISBLK(st.st_mode)) {
        return "a device"; // a disk, not a log (FIFOs and character devices are read)
    }
    if (S_ISSOCK(st.st_mode)) {
        return "a socket";
    }
    return "not a regular file";
}

// A FIFO or a character device (after following symlinks): a name such as
// <(zcat old.log.gz) or /dev/stdin, read as a stream as standard input is.
// Block devices, directories and sockets are not read.
bool IsStream(const std::string& name) {
    struct stat st {};
    return ::stat(name.c_str(), &st) == 0 && (S_ISFIFO(st.st_mode) || S_ISCHR(st.st_mode));
}

// Exit status 2 with its message unless every named file (standard input
// aside) is an existing regular file or a stream. Checked for all files
// before any is read, so a typo in the last name costs no time.
int CheckFilesExist(const std::vector<std::string>& files) {
    for (const std::string& file : files) {
        if (file != kStandardInput && !varnoki::FileExists(file) && !IsStream(file)) {
            Message(FileLabel(file) + ": not an existing regular file (" + NotRegularCause(file) +
                    ")");
            return kExitNoFile;
        }
    }
    return kExitSuccess;
}

// A pipe can be read only once: exit status 64 with its message when
// standard input is named twice, or two names (- among them) are one FIFO,
// as <(...) named twice or - with /dev/stdin would be. Checked before any
// file is read: the second reading would find the stream empty.
int CheckStreamsReadOnce(const std::vector<std::string>& files) {
    struct Seen {
        dev_t device;
        ino_t inode;
        const std::string* name;
    };
    std::vector<Seen> fifos;
    const std::string* standardInput = nullptr;
    for (const std::string& file : files) {
        if (file == kStandardInput) {
            if (standardInput != nullptr) {
                return UsageError("standard input (-) is given twice; it can be read only once");
            }
            standardInput = &file;
        }
        struct stat st {};
        const int got =
            file == kStandardInput ? ::fstat(STDIN_FILENO, &st) : ::stat(file.c_str(), &st);
        if (got != 0 || !S_ISFIFO(st.st_mode)) {
            continue;
        }
        for (const Seen& seen : fifos) {
            if (seen.device == st.st_dev && seen.inode == st.st_ino) {
                return UsageError(FileLabel(*seen.name) + " and " + FileLabel(file) +
                                  " are one pipe; it can be read only once");
            }
        }
        fifos.push_back({st.st_dev, st.st_ino, &file});
    }
    return kExitSuccess;
}

// A descriptor closed when it goes out of scope.
class Descriptor {
public:
    explicit Descriptor(int fd) noexcept : fd_(fd) {}
    ~Descriptor() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int Get() const noexcept { return fd_; }

private:
    int fd_;
};

// Opens a FIFO or device named as FILE for reading; throws EFOpenError with
// the cause when the system refuses.
int OpenStream(const std::string& file) {
    for (;;) {
        const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd >= 0) {
            return fd;
        }
        const int error = errno;
        if (error == EINTR) {
            continue;
        }
        if (error == ENOENT) {
            throw varnoki::EFOpenError(file, varnoki::OpenFailure::Missing);
        }
        if (error == EACCES) {
            throw varnoki::EFOpenError(file, varnoki::OpenFailure::PermissionDenied);
        }
        throw varnoki::EFOpenError(file, varnoki::OpenFailure::Other, error);
    }
}

constexpr const char* kEmpty = "the file is empty";
constexpr const char* kNoTextBeforeNul = "the file holds no text before a NUL byte";
constexpr const char* kHeaderOnly = "the file holds header lines only";
constexpr const char* kNoMemory = "does not fit in memory";

int ListFields(const std::string& file, Output& out) {
    if (const int status = CheckFilesExist({file}); status != kExitSuccess) {
        return status;
    }
    std::vector<std::string> names;
    try {
        const bool standardInput = file == kStandardInput;
        if (standardInput || IsStream(file)) {
            const Descriptor fd(standardInput ? -1 : OpenStream(file));
            varnoki::TLogAnalysis log;
            log.LogLines.LoadFromDescriptor(standardInput ? STDIN_FILENO : fd.Get(), file);
            log.ReadFieldNames();
            log.ReadLaterFieldNames();
            for (const varnoki::TStringList* list : {&log.FieldNames, &log.AddedNames}) {
                for (std::int64_t i = 0; i < list->Count(); ++i) {
                    names.emplace_back((*list)[i]);
                }
            }
        } else {
            names = varnoki::FieldNamesOfFile(file);
        }
    } catch (const varnoki::EFOpenError& e) {
        return Fail(file, e.Reason());
    } catch (const varnoki::EStringListError&) {
        return Fail(file, kEmpty);
    } catch (const std::bad_alloc&) {
        return Fail(file, kNoMemory);
    }
    std::string line;
    for (const std::string& name : names) {
        line.clear();
        if (out.Terminal()) {
            AppendForTerminal(line, name);
        } else {
            line.append(name);
        }
        line.push_back('\n');
        out.Write(line);
    }
    return out.Finish();
}

struct TallyOptions {
    const FormatWriter* format = &varnoki::tally::Formats().front();
    std::optional<std::int64_t> top;
    bool allowMissing = false;
    varnoki::TLineFilter filter;
};

// The names of a log's directives, as a message lists them: the first
// directive's, then those later ones add.
std::string FieldList(const varnoki::TLogAnalysis& log) {
    if (log.FieldNames.Count() + log.AddedNames.Count() == 0) {
        return "it names no fields";
    }
    std::string list = "its fields are ";
    bool first = true;
    for (const varnoki::TStringList* names : {&log.FieldNames, &log.AddedNames}) {
        for (std::int64_t i = 0; i < names->Count(); ++i) {
            if (!first) {
                list.append(", ");
            }
            first = false;
            list.append(ForMessage((*names)[i]));
        }
    }
    return list;
}

constexpr std::string_view kMethodField = "cs-method";

// Why a log cannot be counted for `field` by the names its directives give
// (none of them names the field, or cs-method), or empty when it can. With
// `afterCount`, by what the count met; else by the names read so far.
std::string MissingName(const varnoki::TLogAnalysis& log, const std::string& field,
                        bool afterCount, bool methodNeeded = true) {
    const auto named = [&log](std::string_view name) {
        return log.FieldNames.IndexOf(name) != -1 || log.AddedNames.IndexOf(name) != -1;
    };
    if (afterCount ? !log.Notes.ValueNamed : !named(field)) {
        return " has no field " + ForMessage(field) + "; " + FieldList(log);
    }
    if (methodNeeded && (afterCount ? !log.Notes.MethodNamed : !named(kMethodField))) {
        return " has no cs-method field; " + FieldList(log);
    }
    return {};
}

constexpr std::int64_t kFewestSampled = 10;

// What the count of one file could not count, one line per cause.
void Notes(const std::string& file, const varnoki::TLogAnalysis& log, const std::string& field) {
    const varnoki::TCountNotes& notes = log.Notes;
    if (notes.Uncounted > 0 && notes.ValueNamed) {
        Message(FileLabel(file) + ": " + std::to_string(notes.Uncounted) +
                (notes.Uncounted == 1 ? " GET request stands" : " GET requests stand") +
                " under a #Fields: directive that does not name " + ForMessage(field) +
                (notes.Uncounted == 1 ? " and is not counted" : " and are not counted"));
    }
    if (notes.EmptyName) {
        Message(FileLabel(file) + ": a #Fields: directive holds an empty name (two spaces in a row)");
    }
    // More than one line in ten, of ten at least: a few cut or odd lines
    // are no sign, nor is a handful of lines.
    if (notes.SampledLines >= kFewestSampled && notes.OddLines * 10 > notes.SampledLines) {
        Message(FileLabel(file) + ": " + std::to_string(notes.OddLines) + " of " +
                std::to_string(notes.SampledLines) +
                " lines looked at hold more or fewer fields than their #Fields: directive names"
                " (values with spaces, such as quoted ones, are not kept whole)");
    }
}

// The header of the partial tally that `options` count `field` by.
varnoki::tally::PartialHeader HeaderOf(const std::string& field, const TallyOptions& options) {
    varnoki::tally::PartialHeader header{field, options.filter.Rules()};
    if (options.allowMissing) {
        header.rules.emplace_back("allow-missing", "");
    }
    return header;
}

// Writes the tally, counted by `header`, in the format of `options`: a
// ranked format reads it sorted, top row first (the report stacks its rows
// with the last record on top), and the others in the order it was counted.
void Print(const varnoki::TURLLIST& tally, const varnoki::tally::PartialHeader& header,
           const TallyOptions& options, Output& out) {
    const FormatWriter& format = *options.format;
    const std::int64_t count = tally.GetCount();
    const std::int64_t rows = format.ranked && options.top ? std::min(*options.top, count) : count;
    const varnoki::tally::Report report{header, tally.Total, count, rows, out.Terminal()};
    varnoki::tally::WriteReport(tally, format, report, [&out](std::string_view text) {
        out.Write(text);
        return !out.Failed();
    });
}

// Sorts the tally when the format ranks its rows, and prints it.
void SortAndPrint(varnoki::TURLLIST& tally, const varnoki::tally::PartialHeader& header,
                  const TallyOptions& options, Output& out) {
    if (options.format->ranked) {
        tally.Sort();
    }
    Print(tally, header, options, out);
}

// Says how many requests of `file` a time range could not test.
void ReportUntimed(const std::string& file, std::int64_t untimed) {
    if (untimed > 0) {
        Message(FileLabel(file) + ": " + std::to_string(untimed) +
                (untimed == 1 ? " request" : " requests") +
                " without a date and time that --since/--until could test, not counted");
    }
}

int Tally(const std::vector<std::string>& files, const std::string& field,
          const TallyOptions& options, Output& out) {
    if (const int status = CheckFilesExist(files); status != kExitSuccess) {
        return status;
    }
    // The first file's analysis keeps its tally as the joint one; its lines
    // are freed as soon as they are counted, as each later file's are, a
    // large file's mapping on a thread of its own while the next file is
    // counted or the report written. That thread is joined on the way out.
    struct Aside {
        std::thread thread;
        ~Aside() {
            if (thread.joinable()) {
                thread.join();
            }
        }
    } aside;
    std::unique_ptr<varnoki::TLogAnalysis> joint;
    for (const std::string& file : files) {
        try {
            auto log = std::make_unique<varnoki::TLogAnalysis>();
            // A compressed file, standard input and a FIFO or device are
            // counted while they are decoded or read. A stream's failure is
            // reported before any other, as it would be had the log been
            // read whole first. The descriptor outlives the stream.
            const bool standardInput = file == kStandardInput;
            const Descriptor fd(!standardInput && IsStream(file) ? OpenStream(file) : -1);
            std::unique_ptr<varnoki::TLogStream> stream;
            if (standardInput || fd.Get() >= 0) {
                stream = std::make_unique<varnoki::TLogStream>(
                    *log,
                    varnoki::TDecodeStream::Read(standardInput ? STDIN_FILENO : fd.Get(), file),
                    file);
            } else {
                stream = std::make_unique<varnoki::TLogStream>(*log, file);
            }
            const auto unreadable = [&stream] { stream->ThrowIfUnreadable(); };
            try {
                log->ReadFieldNames();
            } catch (const varnoki::EStringListError&) {
                unreadable();
                return Fail(file, log->LogLines.EndedByNul() ? kNoTextBeforeNul : kEmpty);
            }
            if (log->LogLines.BeingWritten()) {
                Message(FileLabel(file) +
                        ": held open for writing by another program; counted as it was when opened");
            }
            // A name the first directive lacks may come with a later one:
            // read them all first where the log is loaded whole, else by
            // the count.
            // With --method '*' no cs-method is needed.
            const bool methodNeeded = !options.filter.AnyMethod();
            if (!options.allowMissing && !MissingName(*log, field, false, methodNeeded).empty() &&
                stream->ReadLaterFieldNames()) {
                if (const std::string missing = MissingName(*log, field, false, methodNeeded);
                    !missing.empty()) {
                    unreadable();
                    Message(FileLabel(file) + missing);
                    return kExitFailure;
                }
            }
            log->FieldName = field;
            log->Filter = &options.filter;
            try {
                stream->CountRequests();
            } catch (const varnoki::EStringListError&) {
                return Fail(file, kHeaderOnly);
            }
            if (!options.allowMissing) {
                if (const std::string missing = MissingName(*log, field, true, methodNeeded);
                    !missing.empty()) {
                    Message(FileLabel(file) + missing);
                    return kExitFailure;
                }
            }
            Notes(file, *log, field);
            ReportUntimed(file, log->Notes.Untimed);
            if (log->BadLines > 0) {
                Message(FileLabel(file) + ": " + std::to_string(log->BadLines) +
                        (log->BadLines == 1 ? " line" : " lines") + " not in the " +
                        (log->Format == varnoki::combined::Kind::Combined ? "Combined"
                                                                          : "Common") +
                        " Log Format, not counted");
            }
            stream.reset();
            log->LogLines.ClearAside(aside.thread);
            if (joint == nullptr) {
                joint = std::move(log);
            } else {
                joint->URLList.Merge(log->URLList);
            }
        } catch (const varnoki::EFOpenError& e) {
            return Fail(file, e.Reason());
        } catch (const std::bad_alloc&) {
            return Fail(file, kNoMemory);
        } catch (const std::invalid_argument& e) {
            return Fail(file, e.what()); // what the count cannot do with this log
        }
    }
    SortAndPrint(joint->URLList, HeaderOf(field, options), options, out);
    return out.Finish();
}

// --merge: the partial tallies joined, printed as the tally of their logs.
int Merge(const std::vector<std::string>& files, const TallyOptions& options, Output& out) {
    if (const int status = CheckFilesExist(files); status != kExitSuccess) {
        return status;
    }
    varnoki::TURLLIST joint;
    varnoki::tally::PartialHeader header;
    try {
        header = varnoki::tally::JoinPartials(files, joint, FileLabel);
    } catch (const varnoki::tally::EJoinError& e) {
        return Fail(e.File(), e.what());
    } catch (const std::bad_alloc&) {
        Message("the joint tally does not fit in memory");
        return kExitFailure;
    }
    SortAndPrint(joint, header, options, out);
    return out.Finish();
}

// Long options without a short form.
enum : int {
    kOptFields = 256,
    kOptFormat,
    kOptTop,
    kOptAllowMissing,
    kOptMethod,
    kOptWhere,
    kOptSince,
    kOptUntil,
    kOptExcludeBots,
    kOptMerge,
};

const option kLongOptions[] = {
    {"help", no_argument, nullptr, 'h'},
    {"version", no_argument, nullptr, 'V'},
    {"fields", required_argument, nullptr, kOptFields},
    {"format", required_argument, nullptr, kOptFormat},
    {"top", required_argument, nullptr, kOptTop},
    {"allow-missing", no_argument, nullptr, kOptAllowMissing},
    {"method", required_argument, nullptr, kOptMethod},
    {"where", required_argument, nullptr, kOptWhere},
    {"since", required_argument, nullptr, kOptSince},
    {"until", required_argument, nullptr, kOptUntil},
    {"exclude-bots", no_argument, nullptr, kOptExcludeBots},
    {"merge", no_argument, nullptr, kOptMerge},
    {nullptr, 0, nullptr, 0},
};

// Adds the filter option `option` with its value to `filter`; returns the
// reason it is refused, or an empty string.
std::string AddFilter(varnoki::TLineFilter& filter, int option, const char* value) {
    switch (option) {
    case kOptMethod:
        return filter.AddMethod(value);
    case kOptWhere:
        return filter.AddWhere(value);
    case kOptSince:
        return filter.AddSince(value);
    case kOptUntil:
        return filter.AddUntil(value);
    default:
        filter.ExcludeBots();
        return {};
    }
}

// A count of rows: decimal digits only, within 64 bits.
std::optional<std::int64_t> ParseCount(std::string_view text) {
    if (text.empty() || text.front() < '0' || text.front() > '9') {
        return std::nullopt;
    }
    std::int64_t n = 0;
    const auto result = std::from_chars(text.data(), text.data() + text.size(), n);
    if (result.ec != std::errc() || result.ptr != text.data() + text.size()) {
        return std::nullopt;
    }
    return n;
}

int Main(int argc, char** argv) {
    g_stderrIsTerminal = ::isatty(STDERR_FILENO) == 1;
    // Today's log, which the server appends to all day, is counted as it is
    // when opened; the window refuses such a file.
    varnoki::TStringList::AcceptFilesBeingWritten(true);
    Output out;

    std::optional<std::string> fieldsFile;
    TallyOptions options;
    bool tallyOptionGiven = false;
    bool countOptionGiven = false; // an option of the count, which --merge does not take
    bool merge = false;
    // Options may follow the operands, as with GNU tools (getopt_long
    // permutes argv; POSIXLY_CORRECT in the environment stops it at the
    // first operand); "--" ends the options, so a FIELD or FILE that starts
    // with "-" follows it. ":": a missing value is told apart from an
    // unknown option. Messages are our own.
    opterr = 0;
    for (;;) {
        const int c = getopt_long(argc, argv, ":hV", kLongOptions, nullptr);
        if (c == -1) {
            break;
        }
        switch (c) {
        case 'h':
            out.Write(kUsage);
            out.Write("\n");
            out.Write(kHelp);
            out.Write("  --format FORMAT    " + ReportFormatNames() + "; see below\n");
            out.Write(kHelpOptions);
            out.Write(varnoki::tally::FormatsHelp());
            out.Write(kHelpAfterFormats);
            return out.Finish();
        case 'V':
            out.Write("varnoki-tally " VARNOKI_VERSION "\n");
            return out.Finish();
        case kOptFields:
            fieldsFile = optarg;
            break;
        case kOptFormat: {
            options.format = varnoki::tally::FindFormat(optarg);
            if (options.format == nullptr) {
                return UsageError("unknown format " + ForMessage(optarg) + " (" +
                                  varnoki::tally::FormatNames() + ")");
            }
            tallyOptionGiven = true;
            break;
        }
        case kOptTop: {
            options.top = ParseCount(optarg);
            if (!options.top) {
                return UsageError("--top needs a count of rows, not " + ForMessage(optarg));
            }
            tallyOptionGiven = true;
            break;
        }
        case kOptAllowMissing:
            options.allowMissing = true;
            tallyOptionGiven = true;
            countOptionGiven = true;
            break;
        case kOptMethod:
        case kOptWhere:
        case kOptSince:
        case kOptUntil:
        case kOptExcludeBots:
            if (const std::string reason = AddFilter(options.filter, c, optarg);
                !reason.empty()) {
                return UsageError(ForMessage(reason));
            }
            tallyOptionGiven = true;
            countOptionGiven = true;
            break;
        case kOptMerge:
            merge = true;
            break;
        case ':':
            return UsageError("option " + ForMessage(argv[optind - 1]) + " needs a value");
        default: // '?'
            if (optopt == 'h' || optopt == 'V' || optopt == kOptAllowMissing ||
                optopt == kOptExcludeBots || optopt == kOptMerge) {
                return UsageError("option " + ForMessage(argv[optind - 1]) + " takes no value");
            }
            if (optopt != 0) {
                return UsageError("unknown option -" +
                                  ForMessage(std::string(1, static_cast<char>(optopt))));
            }
            return UsageError("unknown option " + ForMessage(argv[optind - 1]));
        }
    }
    std::vector<std::string> operands(argv + optind, argv + argc);

    if (fieldsFile) {
        if (!operands.empty() || tallyOptionGiven || merge) {
            return UsageError("--fields takes one FILE and no other option");
        }
        return ListFields(*fieldsFile, out);
    }
    if (!options.format->ranked && options.top) {
        return UsageError("--format " + std::string(options.format->name) +
                          " holds every value: it takes no --top");
    }
    if (merge) {
        if (countOptionGiven) {
            return UsageError("--merge takes only --format and --top: the partials hold the "
                              "rules they were counted by");
        }
        if (operands.empty()) {
            return UsageError("--merge needs at least one PARTIAL");
        }
        if (const int status = CheckStreamsReadOnce(operands); status != kExitSuccess) {
            return status;
        }
        return Merge(operands, options, out);
    }
    if (operands.size() < 2) {
        return UsageError(argc > 1 ? "needs at least one FILE and a FIELD" : "");
    }
    const std::string field = operands.back();
    operands.pop_back();
    if (const int status = CheckStreamsReadOnce(operands); status != kExitSuccess) {
        return status;
    }
    return Tally(operands, field, options, out);
}

} // namespace

int main(int argc, char** argv) {
    try {
        return Main(argc, argv);
    } catch (const std::bad_alloc&) {
        Message("out of memory");
        return kExitFailure;
    } catch (const std::exception& e) {
        Message(ForMessage(e.what()));
        return kExitFailure;
    }
}
