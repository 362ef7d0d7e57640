#pragma once

// Helpers of the load and fault suites: pseudo-random content, a loopback client that can pause,
// read a head apart from its body and tell a clean end from a reset, and many clients at once.

#include "support/RawClient.h"
#include "support/SystemChecks.h"

#include <QStringList>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace pelquin::test {

// `size` bytes that compress badly and differ with the seed.
inline std::string random_bytes(std::size_t size, std::uint64_t seed) {
    std::mt19937_64 engine(seed);
    std::string out(size, '\0');
    for (std::size_t i = 0; i < size; i += 8) {
        const std::uint64_t value = engine();
        std::memcpy(out.data() + i, &value, std::min<std::size_t>(8, size - i));
    }
    return out;
}

// How a read to the end finished.
enum class End { Clean, Reset, Timeout };

inline const char* end_name(End end) {
    switch (end) {
        case End::Clean:
            return "clean";
        case End::Reset:
            return "reset";
        default:
            return "timeout";
    }
}

// A blocking loopback connection that reads at the test's pace.
class SlowClient {
public:
    // A small receive buffer keeps the server from running far ahead of the reader.
    explicit SlowClient(unsigned short port, int receive_buffer = 0)
        : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        if (fd_ < 0) {
            throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
        }
        timeval timeout{60, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        if (receive_buffer > 0) {
            ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
        }
        sockaddr_in server{};
        server.sin_family = AF_INET;
        server.sin_port = htons(port);
        server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&server), sizeof server) != 0) {
            const int error = errno;
            ::close(fd_);
            throw std::runtime_error(std::string("connect: ") + std::strerror(error));
        }
    }
    ~SlowClient() { close(); }
    SlowClient(const SlowClient&) = delete;
    SlowClient& operator=(const SlowClient&) = delete;

    void send(std::string_view bytes) {
        while (!bytes.empty()) {
            const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n < 0) {
                if (errno == EINTR) {
                    continue;
                }
                throw std::runtime_error(std::string("send: ") + std::strerror(errno));
            }
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
    }

    // The answer's head, parsed; the bytes of the body read with it are kept for read().
    RawResponse read_head() {
        while (received_.find("\r\n\r\n") == std::string::npos) {
            if (!fill()) {
                return RawClient::parse(received_);
            }
        }
        const auto end = received_.find("\r\n\r\n") + 4;
        RawResponse head = RawClient::parse(received_.substr(0, end));
        received_.erase(0, end);
        return head;
    }

    // Up to `count` bytes (fewer when the server ends first).
    std::string read(std::size_t count) {
        while (received_.size() < count && fill()) {
        }
        const std::size_t taken = std::min(count, received_.size());
        std::string out = received_.substr(0, taken);
        received_.erase(0, taken);
        return out;
    }

    // Everything until the server ends the connection, and how it ended.
    End read_to_end(std::string& out) {
        while (fill()) {
        }
        out += received_;
        received_.clear();
        return end_;
    }

    void close(bool reset = false) { close_socket(fd_, reset); }

private:
    bool fill() {
        char buffer[65536];
        while (true) {
            const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
            if (n > 0) {
                received_.append(buffer, static_cast<std::size_t>(n));
                return true;
            }
            if (n == 0) {
                end_ = End::Clean;
                return false;
            }
            if (errno == EINTR) {
                continue;
            }
            end_ = (errno == EAGAIN || errno == EWOULDBLOCK) ? End::Timeout : End::Reset;
            return false;
        }
    }

    int fd_ = -1;
    std::string received_;
    End end_ = End::Clean;
};

// Lets `count` threads pass together once all of them have arrived.
class Gate {
public:
    explicit Gate(int count) : waiting_(count) {}
    void arrive_and_wait() {
        std::unique_lock<std::mutex> lock(mutex_);
        if (--waiting_ <= 0) {
            open_.notify_all();
            return;
        }
        open_.wait(lock, [this] { return waiting_ <= 0; });
    }

private:
    std::mutex mutex_;
    std::condition_variable open_;
    int waiting_;
};

// What went wrong on the client threads: a count, and the first twenty texts.
class Failures {
public:
    void add(const std::string& text) {
        const std::lock_guard<std::mutex> lock(mutex_);
        ++count_;
        if (texts_.size() < 20) {
            texts_ << QString::fromStdString(text);
        }
    }
    int count() const { return count_; }
    QStringList texts() const { return texts_; }

private:
    std::mutex mutex_;
    int count_ = 0;
    QStringList texts_;
};

// Runs `body(i)` for i in [0, count) on `threads` threads; an exception is one failure.
inline void run_parallel(int count, int threads, const std::function<void(int)>& body,
                         Failures& failures) {
    std::vector<std::thread> workers;
    std::atomic<int> next{0};
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&] {
            for (int i = next++; i < count; i = next++) {
                try {
                    body(i);
                } catch (const std::exception& e) {
                    failures.add("#" + std::to_string(i) + ": " + e.what());
                }
            }
        });
    }
    for (auto& worker : workers) {
        worker.join();
    }
}

// The archive's temporary files (named "pelquin-...") in `folder`.
inline std::size_t temporary_archives(const std::filesystem::path& folder) {
    std::size_t count = 0;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        count += entry.path().filename().string().rfind("pelquin-", 0) == 0 ? 1 : 0;
    }
    return count;
}

// Records at ERROR or CRITICAL among log records.
inline QStringList errors_in(const QStringList& records) {
    QStringList errors;
    for (const QString& record : records) {
        if (record.startsWith("ERROR - ") || record.startsWith("CRITICAL - ")) {
            errors << record;
        }
    }
    return errors;
}

inline int count_containing(const QStringList& records, const QString& text) {
    int count = 0;
    for (const QString& record : records) {
        count += record.contains(text) ? 1 : 0;
    }
    return count;
}

}  // namespace pelquin::test
