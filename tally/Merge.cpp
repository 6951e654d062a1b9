// SPDX-License-Identifier: MIT
#include "Merge.h"

#include "MappedFile.h"
#include "Memory.h"

#include <cerrno>
#include <cstring>
#include <optional>
#include <string_view>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace varnoki::tally {
namespace {

std::string ErrorText(int error) {
    if (error == ENOENT) {
        return "no such file";
    }
    if (error == EACCES) {
        return "permission denied";
    }
    return std::strerror(error);
}

// The bytes of one partial: a mapping of a regular file, or what was read
// into a buffer drawn from the memory budget (standard input, or a file
// that cannot be mapped).
class PartialBytes {
public:
    explicit PartialBytes(const std::string& file) : file_(file) {
        if (file == "-") {
            ReadAll(STDIN_FILENO);
            return;
        }
        const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            throw EJoinError(file, ErrorText(errno));
        }
        struct stat st {};
        if (::fstat(fd, &st) != 0) {
            const int error = errno;
            ::close(fd);
            throw EJoinError(file, ErrorText(error));
        }
        if (S_ISREG(st.st_mode) && st.st_size > 0) {
            map_ = mapped::Mapping::Map(fd, static_cast<std::size_t>(st.st_size));
        }
        if (map_) {
            bytes_ = std::string_view(map_->Data(), map_->Size());
        } else {
            try {
                ReadAll(fd);
            } catch (...) {
                ::close(fd);
                throw;
            }
        }
        ::close(fd);
    }

    std::string_view Bytes() const noexcept { return bytes_; }
    // The file was cut short by another program while it was read.
    bool Damaged() const noexcept { return map_ && map_->Damaged(); }

private:
    void ReadAll(int fd) {
        std::size_t size = 0;
        for (;;) {
            if (buffer_.size() - size < (std::size_t{1} << 16)) {
                buffer_.resize(std::max<std::size_t>(buffer_.size() * 2, std::size_t{1} << 20));
            }
            const ssize_t got = ::read(fd, buffer_.data() + size, buffer_.size() - size);
            if (got < 0) {
                if (errno == EINTR) {
                    continue;
                }
                throw EJoinError(file_, std::string("read error: ") + std::strerror(errno));
            }
            if (got == 0) {
                break;
            }
            size += static_cast<std::size_t>(got);
        }
        bytes_ = std::string_view(buffer_.data(), size);
    }

    std::string file_;
    std::optional<mapped::Mapping> map_;
    memory::Vector<char> buffer_;
    std::string_view bytes_;
};

// Where the rules of two headers part: the first rule of `a` that `b` lacks,
// else the first of `b` that `a` lacks.
std::string RuleDifference(const PartialHeader& a, const PartialHeader& b) {
    const auto missing = [](const PartialHeader& x, const PartialHeader& y) -> std::string {
        for (const auto& rule : x.rules) {
            bool found = false;
            for (const auto& other : y.rules) {
                found = found || other == rule;
            }
            if (!found) {
                return PartialRuleText(rule);
            }
        }
        return {};
    };
    const std::string onlyA = missing(a, b);
    if (!onlyA.empty()) {
        return "it lacks " + onlyA;
    }
    return "it has " + missing(b, a);
}

} // namespace

PartialHeader JoinPartials(const std::vector<std::string>& files, TURLLIST& joint,
                           const std::function<std::string(const std::string&)>& label) {
    constexpr std::size_t kBatch = 256;
    std::string_view values[kBatch];
    std::int64_t counts[kBatch];
    std::int64_t records[kBatch];
    // For each record of the joint tally, 1 + the index of the last partial
    // that held its value: a value a partial holds twice shows up here.
    memory::Vector<std::uint32_t> seenIn;
    PartialHeader first;
    for (std::size_t p = 0; p < files.size(); ++p) {
        const std::string& file = files[p];
        const PartialBytes bytes(file);
        TPartialReader reader(bytes.Bytes());
        try {
            PartialHeader header = reader.ReadHeader();
            if (p == 0) {
                first = std::move(header);
            } else if (header.field != first.field) {
                throw EJoinError(file, "a partial tally of another field than " +
                                           label(files[0]) + "'s");
            } else if (header.rules != first.rules) {
                throw EJoinError(file, "counted by other rules than " + label(files[0]) + " (" +
                                           RuleDifference(first, header) + ")");
            }
            const auto stamp = static_cast<std::uint32_t>(p + 1);
            for (std::size_t n; (n = reader.Next(values, counts, kBatch)) != 0;) {
                std::int64_t sum = 0;
                for (std::size_t k = 0; k < n; ++k) {
                    sum += counts[k]; // each at most 2^53, their sum too (checked by the reader)
                }
                if (sum > kMostPartialCount - joint.Total) {
                    throw EJoinError(file, "the joint total would exceed 2^53");
                }
                joint.AddCounts(values, counts, n, records);
                seenIn.resize(static_cast<std::size_t>(joint.GetCount()), 0);
                for (std::size_t k = 0; k < n; ++k) {
                    std::uint32_t& seen = seenIn[static_cast<std::size_t>(records[k])];
                    if (seen == stamp) {
                        const std::int64_t line = reader.Values() - static_cast<std::int64_t>(n) +
                                                  static_cast<std::int64_t>(k) + 2;
                        throw EPartialError("line " + std::to_string(line) +
                                            ": a value that an earlier line holds");
                    }
                    seen = stamp;
                }
            }
        } catch (const EPartialError& e) {
            if (bytes.Damaged()) {
                throw EJoinError(file, "the file was cut short by another program while it "
                                       "was read");
            }
            throw EJoinError(file, std::string("not a valid partial tally: ") + e.what());
        }
        if (bytes.Damaged()) {
            throw EJoinError(file, "the file was cut short by another program while it was read");
        }
    }
    joint.Settle();
    return first;
}

} // namespace varnoki::tally
