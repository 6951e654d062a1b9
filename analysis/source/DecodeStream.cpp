// SPDX-License-Identifier: MIT
// TDecodeStream: a compressed log or a pipe read and decoded on a thread of its
// own, handed over in chunks.
#include "source/StringList.h"

#include "source/Bytes.h"
#include "source/Decompress.h"
#include "Parallel.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace varnoki {

// The decoder's side of a stream: a sink that fills chunks of private memory
// one after another and hands each full one to the reader, with at most
// kChunks of them in existence, so the decoder waits while the reader is
// behind and memory stays a few chunks whatever the log's size.
struct TDecodeStream::State final : decompress::Sink {
    static constexpr std::size_t kChunk = std::size_t{8} << 20;
    static constexpr std::size_t kChunks = 3;

    // Thrown inside the decoder when the reader has gone: unwinds the
    // decoder, which frees its state on the way out.
    struct Stopped {};

    std::unique_ptr<TStringList::Bytes> compressed;
    decompress::Format format = decompress::Format::None;
    std::string name;
    int fd = -1; // the descriptor read, when the bytes come from one

    std::mutex lock;
    std::condition_variable changed;
    std::deque<std::unique_ptr<PrivateBytes>> full; // decoded, not yet read
    std::vector<std::unique_ptr<PrivateBytes>> spare;
    std::size_t chunks = 0; // in existence
    bool ended = false;     // the decoder has finished, one way or another
    bool stop = false;      // the reader has gone
    std::exception_ptr failure;

    std::unique_ptr<PrivateBytes> filling; // the decoder's own
    std::unique_ptr<PrivateBytes> reading; // the reader's own
    std::size_t read = 0;                  // how much of it the reader has had
    std::thread thread;

    char* Room(std::size_t atLeast, std::size_t& got) override {
        if (filling == nullptr || filling->capacity - filling->size < atLeast) {
            if (filling != nullptr && filling->size > 0) {
                Hand(std::move(filling));
            }
            filling = Take(atLeast, std::move(filling));
        }
        got = filling->capacity - filling->size;
        return filling->buffer + filling->size;
    }
    void Commit(std::size_t written) override { filling->size += written; }

    void Hand(std::unique_ptr<PrivateBytes> chunk) {
        const std::lock_guard<std::mutex> hold(lock);
        full.push_back(std::move(chunk));
        changed.notify_all();
    }

    // An empty chunk of at least `atLeast` bytes: `own` when there is one,
    // else a spare, else a new one while there are fewer than kChunks; else
    // waits for the reader to give one back.
    std::unique_ptr<PrivateBytes> Take(std::size_t atLeast, std::unique_ptr<PrivateBytes> own) {
        if (own == nullptr) {
            std::unique_lock<std::mutex> hold(lock);
            changed.wait(hold, [&] { return stop || !spare.empty() || chunks < kChunks; });
            if (stop) {
                throw Stopped{};
            }
            if (!spare.empty()) {
                own = std::move(spare.back());
                spare.pop_back();
            } else {
                ++chunks;
                hold.unlock();
                try {
                    own = std::make_unique<PrivateBytes>(std::max(kChunk, atLeast));
                } catch (...) {
                    const std::lock_guard<std::mutex> again(lock);
                    --chunks;
                    throw;
                }
            }
        }
        own->size = 0;
        if (own->capacity < atLeast) {
            own->Grow(atLeast);
        }
        return own;
    }

    // Reads what `fd` gives into the chunks, as it comes; a compressed
    // stream is read whole first, into `compressed`, and then decoded.
    void ReadDescriptor() {
        constexpr std::size_t kRead = std::size_t{1} << 20;
        // A pipe of 1 MiB instead of 64 KiB, where the system allows it:
        // the writer and this reader then take turns 16 times less often.
        ::fcntl(fd, F_SETPIPE_SZ, static_cast<int>(kRead));
        // The first bytes, up to 8, tell whether the input is compressed.
        std::size_t got = 0;
        char* room = Room(kRead, got);
        std::size_t have = 0;
        bool end = false;
        while (have < 8 && !end) {
            const std::size_t n = ReadSome(room + have, got - have);
            end = n == 0;
            have += n;
        }
        Commit(have);
        format = decompress::Detect({filling->buffer, std::min<std::size_t>(have, 8)});
        if (format != decompress::Format::None) {
            // A compressed stream is decoded once it is all there.
            auto bytes = std::make_unique<PrivateBytes>(std::max(kChunk, have * 2));
            std::memcpy(bytes->buffer, filling->buffer, have);
            bytes->size = have;
            filling->size = 0;
            compressed = std::move(bytes);
            if (!end) {
                ReadRest();
            }
            return;
        }
        // Plain input is read to its first NUL only, which ends the text:
        // /dev/zero has no end.
        if (std::memchr(filling->buffer, '\0', have) != nullptr) {
            return;
        }
        while (!end) {
            room = Room(kRead, got);
            const std::size_t n = ReadSome(room, got);
            end = n == 0;
            const void* nul = std::memchr(room, '\0', n);
            if (nul != nullptr) {
                Commit(static_cast<std::size_t>(static_cast<const char*>(nul) - room) + 1);
                return;
            }
            Commit(n);
        }
    }

    // Reads the rest of a compressed input into `compressed`.
    void ReadRest() {
        auto& bytes = static_cast<PrivateBytes&>(*compressed);
        for (;;) {
            if (bytes.size == bytes.capacity) {
                bytes.Grow(bytes.capacity * 2);
            }
            const std::size_t n = ReadSome(bytes.buffer + bytes.size, bytes.capacity - bytes.size);
            if (n == 0) {
                return;
            }
            bytes.size += n;
        }
    }

    // One read of at most `most` bytes; 0 at the end. Waits for input in
    // short steps, so that a reader that has gone is noticed even while a
    // pipe stays silent.
    std::size_t ReadSome(char* into, std::size_t most) {
        for (;;) {
            pollfd p{fd, POLLIN, 0};
            const int ready = ::poll(&p, 1, 100);
            {
                const std::lock_guard<std::mutex> hold(lock);
                if (stop) {
                    throw Stopped{};
                }
            }
            if (ready == 0 || (ready < 0 && errno == EINTR)) {
                continue;
            }
            const ssize_t n = ::read(fd, into, most);
            if (n >= 0) {
                return static_cast<std::size_t>(n);
            }
            if (errno == EINTR || errno == EAGAIN) {
                continue;
            }
            throw EFOpenError(name, OpenFailure::ReadError, errno);
        }
    }

    void Run(unsigned threads) {
        std::exception_ptr failed;
        try {
            if (fd >= 0) {
                ReadDescriptor();
                if (compressed != nullptr) {
                    threads = parallel::Workers(compressed->size, std::size_t{8} << 20);
                }
            }
            if (compressed != nullptr) {
                const std::string_view all(compressed->data, compressed->size);
                decompress::Decode(format, all, *this, threads);
            }
            if (filling != nullptr && filling->size > 0) {
                Hand(std::move(filling));
            }
            if (compressed != nullptr && compressed->Damaged()) {
                failed = std::make_exception_ptr(EFOpenError(name, OpenFailure::Shrunk));
            } else if (compressed != nullptr && compressed->Change() != OpenFailure::Other) {
                failed = std::make_exception_ptr(EFOpenError(name, compressed->Change()));
            }
            if (compressed != nullptr) {
                compressed->Unhold();
            }
        } catch (const Stopped&) {
        } catch (const decompress::DecodeError& e) {
            failed = std::make_exception_ptr(
                compressed->Damaged() ? EFOpenError(name, OpenFailure::Shrunk)
                                      : EFOpenError(name, OpenFailure::Corrupt, 0, e.what()));
        } catch (...) {
            failed = std::current_exception();
        }
        filling.reset();
        const std::lock_guard<std::mutex> hold(lock);
        failure = failed;
        ended = true;
        changed.notify_all();
    }
};

TDecodeStream::TDecodeStream(std::unique_ptr<State> state) : state_(std::move(state)) {}

std::unique_ptr<TDecodeStream>
TDecodeStream::Decode(std::unique_ptr<TStringList::Bytes> compressed, const std::string& name) {
    const std::string_view all(compressed->data, compressed->size);
    auto state = std::make_unique<State>();
    state->compressed = std::move(compressed);
    state->format = decompress::Detect(all.substr(0, 8));
    state->name = name;
    const unsigned threads = parallel::Workers(all.size(), std::size_t{8} << 20);
    State* s = state.get();
    state->thread = std::thread([s, threads] { s->Run(threads); });
    return std::unique_ptr<TDecodeStream>(new TDecodeStream(std::move(state)));
}

std::unique_ptr<TDecodeStream> TDecodeStream::Read(int fd, const std::string& name) {
    auto state = std::make_unique<State>();
    state->fd = fd;
    state->name = name;
    State* s = state.get();
    state->thread = std::thread([s] { s->Run(1); });
    return std::unique_ptr<TDecodeStream>(new TDecodeStream(std::move(state)));
}

TDecodeStream::~TDecodeStream() {
    {
        const std::lock_guard<std::mutex> hold(state_->lock);
        state_->stop = true;
        state_->changed.notify_all();
    }
    state_->thread.join();
}

namespace {

std::atomic<std::size_t> splitMost{0};

} // namespace

void TDecodeStream::SplitChunks(std::size_t most) noexcept {
    splitMost.store(most, std::memory_order_relaxed);
}

std::string_view TDecodeStream::Next() {
    State& s = *state_;
    const std::size_t most = splitMost.load(std::memory_order_relaxed);
    const auto slice = [&]() -> std::string_view {
        const std::size_t n = std::min(s.reading->size - s.read, most > 0 ? most : SIZE_MAX);
        const std::string_view bytes(s.reading->buffer + s.read, n);
        s.read += n;
        return bytes;
    };
    if (s.reading != nullptr && s.read < s.reading->size) {
        return slice();
    }
    std::unique_lock<std::mutex> hold(s.lock);
    if (s.reading != nullptr) {
        s.spare.push_back(std::move(s.reading));
        s.changed.notify_all();
    }
    s.changed.wait(hold, [&] { return s.ended || !s.full.empty(); });
    if (!s.full.empty()) {
        s.reading = std::move(s.full.front());
        s.full.pop_front();
        s.read = 0;
        return slice();
    }
    if (s.failure) {
        std::rethrow_exception(s.failure);
    }
    return {};
}

void TDecodeStream::Drain() {
    while (!Next().empty()) {
    }
}

} // namespace varnoki
