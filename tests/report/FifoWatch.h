// SPDX-License-Identifier: MIT
// A test helper: does the code under test read a FIFO that a log's text names?
#pragma once

#include <QByteArray>
#include <atomic>
#include <chrono>
#include <fcntl.h>
#include <thread>
#include <unistd.h>
#include <utility>

// Notes whether anything opens a FIFO for reading. Such a reader would wait
// for a writer for good; the watch opens the FIFO for writing as soon as a
// reader waits, so the reader sees an empty file at once and nothing hangs.
class FifoWatch {
public:
    explicit FifoWatch(QByteArray path) : path_(std::move(path)), thread_([this] { Run(); }) {}
    ~FifoWatch() {
        stop_ = true;
        thread_.join();
    }
    bool Opened() const { return opened_; }

private:
    void Run() {
        while (!stop_) {
            // Fails with ENXIO while no reader has the FIFO open.
            const int fd = ::open(path_.constData(), O_WRONLY | O_NONBLOCK);
            if (fd >= 0) {
                opened_ = true;
                ::close(fd);
            } else {
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
        }
    }

    QByteArray path_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> opened_{false};
    std::thread thread_; // last: starts once the rest is built
};
