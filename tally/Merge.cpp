// SPDX-License-Identifier: MIT
#include "Merge.h"

#include "source/Memory.h"
#include "Parallel.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <exception>
#include <memory>
#include <optional>
#include <span>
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

// Reads the whole of `file` ("-": standard input) into `buffer`, which is
// drawn from the memory budget and may hold an earlier partial (its room is
// reused), and returns the bytes. Read, not mapped: a join goes through many
// files, and the mappings of a process of many threads cost more to make and
// undo than copying the bytes once.
std::string_view ReadWhole(const std::string& file, memory::Vector<char>& buffer) {
    const bool standardInput = file == "-";
    const int fd = standardInput ? STDIN_FILENO : ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        throw EJoinError(file, ErrorText(errno));
    }
    struct stat st {};
    std::size_t want = std::size_t{1} << 20;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
        want = static_cast<std::size_t>(st.st_size) + 1; // + 1: the end is seen in one read
    }
    std::size_t size = 0;
    try {
        if (buffer.size() < want) {
            buffer.resize(want);
        }
        for (;;) {
            if (size == buffer.size()) {
                buffer.resize(buffer.size() * 2);
            }
            const ssize_t got = ::read(fd, buffer.data() + size, buffer.size() - size);
            if (got < 0) {
                if (errno == EINTR) {
                    continue;
                }
                throw EJoinError(file, std::string("read error: ") + std::strerror(errno));
            }
            if (got == 0) {
                break;
            }
            size += static_cast<std::size_t>(got);
        }
    } catch (...) {
        if (!standardInput) {
            ::close(fd);
        }
        throw;
    }
    if (!standardInput) {
        ::close(fd);
    }
    return {buffer.data(), size};
}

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

namespace {

// One partial read whole: its bytes, its header, and its records with their
// hashes, listed by partition; or the failure that stopped the reading.
struct ReadPartial {
    memory::Vector<char> bytes;
    PartialHeader header;
    memory::Vector<char> decoded; // the values that held escapes, one after another
    struct Record {
        const char* data;
        std::uint64_t size;
        std::int64_t count;
        std::uint64_t index; // its place among the partial's records
        std::uint32_t hash;
    };
    // The records by the partition of the join their hash falls in, each
    // partition's in order.
    std::vector<memory::Vector<Record>> byPartition;
    std::int64_t total = 0;
    std::exception_ptr failure;

    // Empty for the next partial, the arrays' room kept: a join reads many
    // partials of about one size.
    void Reset() {
        header = {};
        decoded.clear();
        for (memory::Vector<Record>& list : byPartition) {
            list.clear();
        }
        total = 0;
        failure = nullptr;
    }
};

// Which of `partitions` a hash falls in, by its high bits (the tables index
// by the low ones).
unsigned PartitionOf(std::uint32_t h, unsigned partitions) noexcept {
    return static_cast<unsigned>((std::uint64_t{h} * partitions) >> 32);
}

// Reads and checks one partial (every fault becomes EJoinError).
void ReadOne(const std::string& file, unsigned partitions, ReadPartial& out) {
    const std::string_view all = ReadWhole(file, out.bytes);
    TPartialReader reader(all);
    try {
        out.header = reader.ReadHeader();
        constexpr std::size_t kBatch = 1024;
        std::string_view values[kBatch];
        std::int64_t counts[kBatch];
        out.byPartition.resize(partitions);
        // The decoded values by (partition, place in its list, offset in
        // `decoded`): their views are made once the buffer no longer grows.
        struct Moved {
            unsigned partition;
            std::size_t place;
            std::size_t offset;
        };
        memory::Vector<Moved> moved;
        std::uint64_t index = 0;
        for (std::size_t n; (n = reader.Next(values, counts, kBatch)) != 0;) {
            for (std::size_t k = 0; k < n; ++k, ++index) {
                const std::string_view v = values[k];
                const std::uint32_t h = TURLLIST::HashOf(v);
                const unsigned q = PartitionOf(h, partitions);
                auto& list = out.byPartition[q];
                if (!v.empty() && (v.data() < all.data() || v.data() >= all.data() + all.size())) {
                    moved.push_back({q, list.size(), out.decoded.size()});
                    out.decoded.insert(out.decoded.end(), v.begin(), v.end());
                }
                list.push_back({v.data(), v.size(), counts[k], index, h});
            }
        }
        for (const Moved& m : moved) {
            out.byPartition[m.partition][m.place].data = out.decoded.data() + m.offset;
        }
        out.total = reader.Total();
    } catch (const EPartialError& e) {
        throw EJoinError(file, std::string("not a valid partial tally: ") + e.what());
    }
}

// The values of one partition of the join, in the order of their first
// occurrence, with where that was (partial, record) and the last partial
// that held each.
struct Partition {
    TURLLIST tally;
    memory::Vector<std::pair<std::uint32_t, std::uint64_t>> firstAt;
    memory::Vector<std::uint32_t> lastIn; // 1 + partial
    memory::Vector<std::uint32_t> hashes; // of the records, as the joint tally keys them
};


} // namespace

// The join in windows of a few partials: each window's partials are read,
// checked and hashed in parallel, one a thread; then the values are added
// up by partition of their hash, one partition a thread, each walking the
// window's partials and records in order, so that the first occurrence of a
// value owns it and a value held twice by one partial is found. Failures
// are reported for the first partial, in the order given, that has one.
// At the end the values go into the joint tally in the order of their first
// occurrence.
PartialHeader JoinPartials(const std::vector<std::string>& files, TURLLIST& joint,
                           const std::function<std::string(const std::string&)>& label) {
    const unsigned workers = parallel::Workers(files.size(), 1, 8);
    const std::size_t window = workers;
    // One partition a thread: more of them (each table smaller) measured
    // slower, as every partition walks the lists of every partial.
    const unsigned kPartitions = workers;
    std::vector<std::unique_ptr<ReadPartial>> slots(window);
    for (auto& r : slots) {
        r = std::make_unique<ReadPartial>();
    }
    std::vector<Partition> partitions(kPartitions);
    PartialHeader first;
    std::int64_t total = 0;
    for (std::size_t from = 0; from < files.size(); from += window) {
        const std::size_t to = std::min(files.size(), from + window);
        const std::span<std::unique_ptr<ReadPartial>> read(slots.data(), to - from);
        for (auto& r : read) {
            r->Reset();
        }
        std::atomic<std::size_t> next{0};
        parallel::For(std::min<unsigned>(workers, static_cast<unsigned>(to - from)),
                      [&](unsigned) {
                          for (std::size_t k; (k = next++) < read.size();) {
                              try {
                                  ReadOne(files[from + k], kPartitions, *read[k]);
                              } catch (...) {
                                  read[k]->failure = std::current_exception();
                              }
                          }
                      });
        // In order: the first failure, a header unlike the first, a total
        // past the bound; the partials before it are joined.
        std::size_t good = 0;
        std::exception_ptr failure;
        for (; good < read.size(); ++good) {
            ReadPartial& r = *read[good];
            const std::string& file = files[from + good];
            if (r.failure) {
                failure = r.failure;
                break;
            }
            if (from + good == 0) {
                first = r.header;
            } else if (r.header.field != first.field) {
                failure = std::make_exception_ptr(EJoinError(
                    file, "a partial tally of another field than " + label(files[0]) + "'s"));
                break;
            } else if (r.header.rules != first.rules) {
                failure = std::make_exception_ptr(
                    EJoinError(file, "counted by other rules than " + label(files[0]) + " (" +
                                         RuleDifference(first, r.header) + ")"));
                break;
            }
            if (r.total > kMostPartialCount - total) {
                failure = std::make_exception_ptr(
                    EJoinError(file, "the joint total would exceed 2^53"));
                break;
            }
            total += r.total;
        }
        // The first value a partial holds twice, per partition: (partial, index).
        std::vector<std::pair<std::size_t, std::uint64_t>> twice(kPartitions, {SIZE_MAX, 0});
        std::atomic<unsigned> nextPartition{0};
        parallel::For(workers, [&](unsigned) {
          for (unsigned q; (q = nextPartition++) < kPartitions;) {
            Partition& part = partitions[q];
            constexpr std::size_t kBatch = 256;
            std::string_view values[kBatch];
            std::uint32_t hashes[kBatch];
            std::int64_t counts[kBatch];
            std::int64_t at[kBatch];
            std::uint64_t index[kBatch];
            for (std::size_t k = 0; k < good; ++k) {
                const auto p = static_cast<std::uint32_t>(from + k);
                const memory::Vector<ReadPartial::Record>& mine = read[k]->byPartition[q];
                for (std::size_t m = 0; m < mine.size();) {
                    std::size_t n = 0;
                    for (; n < kBatch && m < mine.size(); ++m) {
                        const ReadPartial::Record& r = mine[m];
                        values[n] = std::string_view(r.data, r.size);
                        hashes[n] = r.hash;
                        counts[n] = r.count;
                        index[n++] = r.index;
                    }
                    const auto before = static_cast<std::size_t>(part.tally.GetCount());
                    part.tally.AddCounts(values, hashes, counts, n, at);
                    part.lastIn.resize(static_cast<std::size_t>(part.tally.GetCount()), 0);
                    for (std::size_t j = 0; j < n; ++j) {
                        const auto record = static_cast<std::size_t>(at[j]);
                        if (record >= before && record == part.firstAt.size()) {
                            part.firstAt.emplace_back(p, index[j]);
                            part.hashes.push_back(hashes[j]);
                        } else if (part.lastIn[record] == p + 1) {
                            twice[q] = {k, index[j]};
                            goto next; // this partition's first fault is found
                        }
                        part.lastIn[record] = p + 1;
                    }
                }
            }
          next:;
          }
        });
        const auto found = *std::min_element(twice.begin(), twice.end());
        if (found.first != SIZE_MAX) {
            throw EJoinError(files[from + found.first],
                             "not a valid partial tally: line " + std::to_string(found.second + 2) +
                                 ": a value that an earlier line holds");
        }
        if (failure) {
            std::rethrow_exception(failure);
        }
        // The partitions hold copies of the values: the window's partials
        // are let go by the next window's Reset.
    }

    // The values in the order of their first occurrence: the partitions'
    // records, each in that order already, merged by where they first came.
    std::size_t distinct = 0;
    for (Partition& part : partitions) {
        part.tally.Settle();
        distinct += part.firstAt.size();
    }
    memory::Vector<std::pair<std::pair<std::uint32_t, std::uint64_t>, std::uint32_t>> order;
    order.reserve(distinct);
    for (unsigned q = 0; q < kPartitions; ++q) {
        for (const auto& at : partitions[q].firstAt) {
            order.emplace_back(at, q);
        }
    }
    std::sort(order.begin(), order.end());
    std::vector<std::int64_t> nextOf(kPartitions, 0);
    constexpr std::size_t kBatch = 256;
    std::string_view values[kBatch];
    std::uint32_t hashes[kBatch];
    std::int64_t counts[kBatch];
    std::int64_t records[kBatch];
    for (std::size_t done = 0; done < order.size(); done += kBatch) {
        const std::size_t n = std::min(kBatch, order.size() - done);
        for (std::size_t k = 0; k < n; ++k) {
            const std::uint32_t q = order[done + k].second;
            const std::int64_t i = nextOf[q]++;
            values[k] = partitions[q].tally.URLAt(i);
            counts[k] = partitions[q].tally.CountAt(i);
            hashes[k] = partitions[q].hashes[static_cast<std::size_t>(i)];
        }
        joint.AddCounts(values, hashes, counts, n, records);
    }
    joint.Settle();
    return first;
}

} // namespace varnoki::tally
