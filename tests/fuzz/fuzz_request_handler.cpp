// Whole requests through the file server's handler over a loopback connection, on a small fixed
// tree: whatever a visitor sends, no byte from outside the shared folder is served, nothing is
// shown on the host's screen, nothing is logged as an error, and every log line stays one line.
#include "errors/error_handler.h"
#include "server/AuthHandler.h"
#include "tests/fuzz/FuzzCheck.h"

#include <botan/auto_rng.h>
#include <botan/bcrypt.h>
#include <spdlog/details/null_mutex.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>
#include <QCoreApplication>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <condition_variable>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using asio::ip::tcp;

// The contents of files outside the share. A response may echo the method (in the status line and
// the error page) and the target (in a redirect), neither of which can hold a space; so this text
// in a response came from one of those files, not from the request.
const std::string SECRET = "OUTSIDE THE SHARE";
// A file name that would be markup if a page showed it unescaped.
const std::string MARKUP_NAME = "<img src=x onerror=alert(1)>.txt";
// The archive and listing stand-ins of a build without them fail on purpose.
const std::string STAND_IN = "not available in this build";

struct Record {
    spdlog::level::level_enum level;
    std::string text;
};

class RecordingSink : public spdlog::sinks::base_sink<spdlog::details::null_mutex> {
public:
    std::vector<Record> records;

protected:
    void sink_it_(const spdlog::details::log_msg& message) override {
        records.push_back(
            {message.level, std::string(message.payload.data(), message.payload.size())});
    }
    void flush_() override {}
};

void write_file(const fs::path& path, const std::string& bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
}

// libFuzzer's timeout check is a SIGALRM on the main thread; a blocking socket call it lands in
// fails with EINTR, which no visitor could cause. So exchanges run one at a time on a thread
// that does not take that signal (nor SIGPIPE, as a server connection thread) while the main
// thread waits. The thread is made once: one per input made the run four times slower.
class QuietThread {
public:
    QuietThread() : thread_([this] { serve(); }) {}
    QuietThread(const QuietThread&) = delete;
    QuietThread& operator=(const QuietThread&) = delete;
    ~QuietThread() {
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            stopping_ = true;
        }
        changed_.notify_all();
        thread_.join();
    }

    void run(std::function<void()> job) {
        std::unique_lock<std::mutex> lock(mutex_);
        job_ = std::move(job);
        changed_.notify_all();
        changed_.wait(lock, [this] { return !job_; });
    }

private:
    void serve() {
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGALRM);
        sigaddset(&set, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &set, nullptr);
        std::unique_lock<std::mutex> lock(mutex_);
        while (true) {
            changed_.wait(lock, [this] { return stopping_ || job_; });
            if (stopping_) {
                return;
            }
            lock.unlock();
            job_();
            lock.lock();
            job_ = nullptr;
            changed_.notify_all();
        }
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    std::function<void()> job_;
    bool stopping_ = false;
    std::thread thread_;  // last: starts once the members it uses exist
};

struct World {
    fs::path top;
    fs::path root;
    std::string hash;
    asio::io_context io;
    tcp::acceptor acceptor{io};
    std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
    std::vector<std::string> dialogs;
    QuietThread worker;

    World() {
        char pattern[] = "/tmp/pelquin-fuzz-XXXXXX";
        top = ::mkdtemp(pattern);
        root = top / "share";
        // Index files keep the listing page out of the way; every file is small enough that a
        // whole answer fits in the socket buffers.
        write_file(root / "index.html", "<p>top</p>");
        write_file(root / "a.txt", "alpha");
        write_file(root / "sub dir" / "index.html", "<p>sub</p>");
        write_file(root / "sub dir" / "b.bin", std::string(300, '\x7f'));
        write_file(root / "\xff name.txt", "raw name");
        // A folder without an index file is answered with its listing.
        write_file(root / "plain" / MARKUP_NAME, "markup");
        write_file(root / "plain" / "c.txt", "gamma");
        write_file(top / "secret.txt", SECRET);
        write_file(top / "share-other" / "index.html", SECRET);
        Botan::AutoSeeded_RNG rng;
        hash = Botan::generate_bcrypt("pw", rng, 4, 'b');  // cheap on purpose

        const tcp::endpoint local(asio::ip::make_address_v4("127.0.0.1"), 0);
        acceptor.open(local.protocol());
        acceptor.bind(local);
        acceptor.listen();

        auto backend = std::make_shared<spdlog::logger>("fuzz", sink);
        backend->set_level(spdlog::level::trace);
        pelquin::logger().set_backend(backend);
        pelquin::ErrorHandler::set_error_callback(
            [this](const pelquin::PelquinError& error) { dialogs.push_back(error.message); });
    }
};

World* world = nullptr;

bool control_free(const std::string& line) {
    for (std::size_t i = 0; i < line.size(); ++i) {
        const auto c = static_cast<unsigned char>(line[i]);
        if (c < 0x20 || c == 0x7f ||
            (c == 0xc2 && i + 1 < line.size() && static_cast<unsigned char>(line[i + 1]) >= 0x80 &&
             static_cast<unsigned char>(line[i + 1]) <= 0x9f)) {
            return false;
        }
    }
    return true;
}

std::string exchange_here(const std::string& request, bool use_auth, const std::string& peer) {
    tcp::socket client(world->io);
    client.connect(world->acceptor.local_endpoint());
    tcp::socket connection = world->acceptor.accept();
    asio::write(client, asio::buffer(request));
    client.shutdown(tcp::socket::shutdown_send);
    {
        pelquin::AuthHandler handler(connection, peer, world->root, "user", world->hash, use_auth);
        handler.handle();
    }
    boost::system::error_code ignored;
    connection.shutdown(tcp::socket::shutdown_send, ignored);
    connection.close(ignored);
    std::string response;
    boost::system::error_code ec;
    asio::read(client, asio::dynamic_buffer(response), ec);
    return response;
}

std::string exchange(const std::string& request, bool use_auth, const std::string& peer) {
    std::string response;
    world->worker.run([&] { response = exchange_here(request, use_auth, peer); });
    return response;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    // Boxes are handed to the GUI thread of an application object; no event loop runs.
    static QCoreApplication app(*argc, *argv);
    world = new World();  // lives as long as the process
    std::atexit([] {
        std::error_code ignored;
        fs::remove_all(world->top, ignored);
    });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    const bool use_auth = (data[0] & 1) != 0;
    const std::string peer = (data[0] & 2) != 0 ? "192.0.2.7" : "127.0.0.1";
    const std::string request(reinterpret_cast<const char*>(data) + 1, size - 1);
    world->sink->records.clear();
    world->dialogs.clear();

    const std::string response = exchange(request, use_auth, peer);

    FUZZ_CHECK(response.find(SECRET) == std::string::npos);
    FUZZ_CHECK(response.find(MARKUP_NAME) == std::string::npos);
    if (!response.empty()) {
        FUZZ_CHECK(response.compare(0, 9, "HTTP/1.0 ") == 0);
        FUZZ_CHECK(response.find("\r\n\r\n") != std::string::npos);
    }
    bool stand_in = false;
    for (const auto& record : world->sink->records) {
        stand_in = stand_in || record.text.find(STAND_IN) != std::string::npos;
        if (record.level >= spdlog::level::err && !stand_in) {
            std::fprintf(stderr, "logged: %s\n", record.text.c_str());
            FUZZ_CHECK(record.level < spdlog::level::err);
        }
        // A record may carry detail lines after its first; none holds a control character.
        std::size_t start = 0;
        while (start <= record.text.size()) {
            const auto end = std::min(record.text.find('\n', start), record.text.size());
            if (!control_free(record.text.substr(start, end - start))) {
                std::fprintf(stderr, "logged: %s\n", record.text.c_str());
                FUZZ_CHECK(false);
            }
            start = end + 1;
        }
    }
    FUZZ_CHECK(world->dialogs.empty() || stand_in);
    return 0;
}
