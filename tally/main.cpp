// SPDX-License-Identifier: MIT
// varnoki-tally: the report of one or more logs on the command line. It runs
// the same analysis as the report window and prints what the window would
// show, top row first, then the status text; or the same rows as TSV, CSV or
// JSON for scripts.

#include "Format.h"
#include "LogAnalysis.h"
#include "VarnokiVersion.h"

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
#include <string>
#include <string_view>
#include <vector>

#include <fcntl.h>
#include <getopt.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using varnoki::tally::AppendBase64;
using varnoki::tally::AppendCsvField;
using varnoki::tally::AppendForTerminal;
using varnoki::tally::AppendJsonString;
using varnoki::tally::AppendShare;
using varnoki::tally::AppendTsvField;
using varnoki::tally::IsValidUtf8;
using varnoki::tally::NeedsTerminalEscape;

constexpr int kExitSuccess = 0;
constexpr int kExitFailure = 1; // the report window would close, or no output
constexpr int kExitNoFile = 2;  // not an existing regular file, FIFO or device
constexpr int kExitUsage = 64;  // EX_USAGE

// The operand that stands for standard input.
constexpr std::string_view kStandardInput = "-";

const char kUsage[] = "usage: varnoki-tally [OPTIONS] FILE... FIELD\n"
                      "       varnoki-tally --fields FILE\n"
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
    "standard error says how many, one line per file.\n"
    "\n"
    "Options may stand before, between or after the operands, as with GNU tools:\n"
    "  -h, --help         show this help and exit\n"
    "  -V, --version      show the version and exit\n"
    "  --fields FILE      print the field names of FILE's #Fields: directive, one a\n"
    "                     line\n"
    "  --format FORMAT    text (the default), tsv, csv or json; see below\n"
    "  --top N            print only the first N rows; the total, percentages and\n"
    "                     shares stay those of all rows\n"
    "  --allow-missing    a FIELD that a file's directive does not name is no error:\n"
    "                     the file is counted as the report window counts it\n"
    "  --                 end of the options: every argument after it is a FILE or\n"
    "                     the FIELD, even one that starts with -\n"
    "\n"
    "Formats:\n"
    "  text  each row is the value, its count in parentheses, a TAB and its whole\n"
    "        percentage; the last line is the field and the total, as in\n"
    "        cs-uri-stem( total:1234).\n"
    "  tsv   a header line, then one line per row, with the TAB-separated columns\n"
    "        value, count, percent and share; in a value \\ is written \\\\, TAB \\t,\n"
    "        LF \\n and CR \\r.\n"
    "  csv   the same columns separated by commas, by RFC 4180: a value holding a\n"
    "        comma, a double quote, CR or LF is quoted, its quotes doubled; every\n"
    "        line ends in CR LF.\n"
    "  json  {\"field\": F, \"total\": N, \"rows\": [{\"value\": V, \"count\": C,\n"
    "        \"percent\": P, \"share\": S}, ...]}. A value (or the field) that is not\n"
    "        valid UTF-8 has each byte outside a valid UTF-8 sequence replaced by\n"
    "        U+FFFD, and its exact bytes in an extra member \"value_base64\"\n"
    "        (\"field_base64\"), base64 by RFC 4648. Controls are \\u escapes.\n"
    "  percent is the whole percentage the report window shows; share is count /\n"
    "  total divided in binary64, in the fewest digits that read back to the same\n"
    "  number, without exponent (0.4, 1, 0.000125).\n"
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
    "Exit status: 0 on success; 1 when a file cannot be read (the message says\n"
    "why), holds nothing to count (empty, header lines only), does not name FIELD,\n"
    "or the output cannot be written; 2 when a FILE is not an existing regular\n"
    "file, FIFO or character device; 64 on a usage error.\n";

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
            for (std::int64_t i = 0; i < log.FieldNames.Count(); ++i) {
                names.emplace_back(log.FieldNames[i]);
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

enum class Format { Text, Tsv, Csv, Json };

struct TallyOptions {
    Format format = Format::Text;
    std::optional<std::int64_t> top;
    bool allowMissing = false;
};

std::string FieldList(const varnoki::TStringList& names) {
    if (names.Count() == 0) {
        return "it names no fields";
    }
    std::string list = "its fields are ";
    for (std::int64_t i = 0; i < names.Count(); ++i) {
        if (i > 0) {
            list.append(", ");
        }
        list.append(ForMessage(names[i]));
    }
    return list;
}

// A value as it goes out in the text, tsv and csv formats: escaped on a
// terminal, the raw bytes otherwise.
std::string_view Shown(std::string_view value, bool terminal, std::string& scratch) {
    if (!terminal || !NeedsTerminalEscape(value)) {
        return value;
    }
    scratch.clear();
    AppendForTerminal(scratch, value);
    return scratch;
}

void AppendNumber(std::string& out, std::int64_t n) {
    char digits[24];
    const auto result = std::to_chars(digits, digits + sizeof digits, n);
    out.append(digits, result.ptr);
}

// Writes the sorted tally, top row first: the report stacks its rows with
// the last record on top.
void Print(const varnoki::TURLLIST& tally, const std::string& field, const TallyOptions& options,
           Output& out) {
    const std::int64_t total = tally.Total;
    const std::int64_t count = tally.GetCount();
    const std::int64_t rows = options.top ? std::min(*options.top, count) : count;
    const bool terminal = out.Terminal();
    std::string line;
    std::string scratch;
    switch (options.format) {
    case Format::Text:
        break;
    case Format::Tsv:
        out.Write("value\tcount\tpercent\tshare\n");
        break;
    case Format::Csv:
        out.Write("value,count,percent,share\r\n");
        break;
    case Format::Json:
        line = "{\"field\": ";
        AppendJsonString(line, field, terminal);
        if (!IsValidUtf8(field)) {
            line.append(", \"field_base64\": \"");
            AppendBase64(line, field);
            line.push_back('"');
        }
        line.append(", \"total\": ");
        AppendNumber(line, total);
        line.append(", \"rows\": [");
        out.Write(line);
        break;
    }
    for (std::int64_t k = 0; k < rows && !out.Failed(); ++k) {
        const std::int64_t i = count - 1 - k;
        const std::string_view value = tally.URLAt(i);
        const std::int64_t hits = tally.CountAt(i);
        const int percent = varnoki::PercentOf(hits, total);
        // The count, percent and share columns of tsv and csv.
        const auto columns = [&](char separator) {
            line.push_back(separator);
            AppendNumber(line, hits);
            line.push_back(separator);
            AppendNumber(line, percent);
            line.push_back(separator);
            AppendShare(line, hits, total);
        };
        line.clear();
        switch (options.format) {
        case Format::Text:
            line = varnoki::RowText(Shown(value, terminal, scratch), hits);
            line.push_back('\t');
            AppendNumber(line, percent);
            line.push_back('\n');
            break;
        case Format::Tsv:
            if (terminal) {
                AppendForTerminal(line, value); // escapes TAB and backslash as tsv does
            } else {
                AppendTsvField(line, value);
            }
            columns('\t');
            line.push_back('\n');
            break;
        case Format::Csv:
            AppendCsvField(line, Shown(value, terminal, scratch));
            columns(',');
            line.append("\r\n");
            break;
        case Format::Json:
            line.append(k == 0 ? "\n  {\"value\": " : ",\n  {\"value\": ");
            AppendJsonString(line, value, terminal);
            if (!IsValidUtf8(value)) {
                line.append(", \"value_base64\": \"");
                AppendBase64(line, value);
                line.push_back('"');
            }
            line.append(", \"count\": ");
            AppendNumber(line, hits);
            line.append(", \"percent\": ");
            AppendNumber(line, percent);
            line.append(", \"share\": ");
            AppendShare(line, hits, total);
            line.push_back('}');
            break;
        }
        out.Write(line);
    }
    if (options.format == Format::Text) {
        line = varnoki::StatusText(Shown(field, terminal, scratch), total);
        line.push_back('\n');
        out.Write(line);
    } else if (options.format == Format::Json) {
        out.Write(rows > 0 ? "\n]}\n" : "]}\n");
    }
}

int Tally(const std::vector<std::string>& files, const std::string& field,
          const TallyOptions& options, Output& out) {
    if (const int status = CheckFilesExist(files); status != kExitSuccess) {
        return status;
    }
    // The first file's analysis keeps its tally as the joint one; its lines
    // are freed as soon as they are counted, as each later file's are.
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
            if (!options.allowMissing && log->FieldNames.IndexOf(field) == -1) {
                unreadable();
                Message(FileLabel(file) + " has no field " + ForMessage(field) + "; " +
                        FieldList(log->FieldNames));
                return kExitFailure;
            }
            log->FieldName = field;
            try {
                stream->CountRequests();
            } catch (const varnoki::EStringListError&) {
                return Fail(file, kHeaderOnly);
            }
            if (log->BadLines > 0) {
                Message(FileLabel(file) + ": " + std::to_string(log->BadLines) +
                        (log->BadLines == 1 ? " line" : " lines") + " not in the " +
                        (log->Format == varnoki::combined::Kind::Combined ? "Combined"
                                                                          : "Common") +
                        " Log Format, not counted");
            }
            stream.reset();
            log->LogLines.Clear();
            if (joint == nullptr) {
                joint = std::move(log);
            } else {
                joint->URLList.Merge(log->URLList);
            }
        } catch (const varnoki::EFOpenError& e) {
            return Fail(file, e.Reason());
        } catch (const std::bad_alloc&) {
            return Fail(file, kNoMemory);
        }
    }
    joint->URLList.Sort();
    Print(joint->URLList, field, options, out);
    return out.Finish();
}

// Long options without a short form.
enum : int { kOptFields = 256, kOptFormat, kOptTop, kOptAllowMissing };

const option kLongOptions[] = {
    {"help", no_argument, nullptr, 'h'},
    {"version", no_argument, nullptr, 'V'},
    {"fields", required_argument, nullptr, kOptFields},
    {"format", required_argument, nullptr, kOptFormat},
    {"top", required_argument, nullptr, kOptTop},
    {"allow-missing", no_argument, nullptr, kOptAllowMissing},
    {nullptr, 0, nullptr, 0},
};

std::optional<Format> ParseFormat(std::string_view name) {
    if (name == "text") {
        return Format::Text;
    }
    if (name == "tsv") {
        return Format::Tsv;
    }
    if (name == "csv") {
        return Format::Csv;
    }
    if (name == "json") {
        return Format::Json;
    }
    return std::nullopt;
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
            return out.Finish();
        case 'V':
            out.Write("varnoki-tally " VARNOKI_VERSION "\n");
            return out.Finish();
        case kOptFields:
            fieldsFile = optarg;
            break;
        case kOptFormat: {
            const std::optional<Format> format = ParseFormat(optarg);
            if (!format) {
                return UsageError("unknown format " + ForMessage(optarg) +
                                  " (text, tsv, csv or json)");
            }
            options.format = *format;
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
            break;
        case ':':
            return UsageError("option " + ForMessage(argv[optind - 1]) + " needs a value");
        default: // '?'
            if (optopt == 'h' || optopt == 'V' || optopt == kOptAllowMissing) {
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
        if (!operands.empty() || tallyOptionGiven) {
            return UsageError("--fields takes one FILE and no other option");
        }
        return ListFields(*fieldsFile, out);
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
