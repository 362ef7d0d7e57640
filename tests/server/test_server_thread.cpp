// ServerThread and its listener: start, stop at any moment, taken ports, many connections.
#include "server/AuthHandler.h"
#include "server/ServerThread.h"
#include "server/ThreadedTCPServer.h"
#include "support/DialogRecorder.h"
#include "support/LogCapture.h"
#include "support/RawClient.h"
#include "support/TempTree.h"

#include <botan/bcrypt.h>
#include <QtTest>

#include <memory>
#include <thread>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace pelquin;
using namespace pelquin::test;
namespace fs = std::filesystem;

namespace {

// Collects the status texts on the GUI thread, as the window's slot receives them.
class StatusSink : public QObject {
    Q_OBJECT
public:
    // Passing this object as the receiver makes a status emitted on another thread wait for the
    // event loop of the thread that owns the sink. The list therefore needs no lock, but a test
    // must let the loop run before it can see such a text.
    explicit StatusSink(ServerThread& thread) {
        connect(&thread, &ServerThread::status_signal, this,
                [this](const QString& text) { texts << text; });
    }
    QStringList texts;
};

// A port with a listener on 127.0.0.1 that the test holds; closed when the object goes.
class HeldPort {
public:
    // The port field stays zero from the initialiser, so bind() picks a free port itself.
    // getsockname() then overwrites the address with the real number, which ntohs() turns into
    // host order.
    HeldPort() {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(fd_, 1);
        socklen_t length = sizeof address;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
    }
    ~HeldPort() { release(); }
    // Setting the descriptor to -1 makes a second call, or the destructor after a release, do
    // nothing. Without it, close() could hit a number that has since been given to another socket.
    void release() {
        if (fd_ >= 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }
    int port() const { return port_; }

private:
    int fd_ = -1;
    int port_ = 0;
};

// The number is read before the local object is destroyed, so the listener is closed again by the
// time the caller gets the port.
int free_port() {
    HeldPort held;
    return held.port();
}

// The answer depends only on whether the RawClient constructor throws std::runtime_error; no
// request is sent.
bool refuses_connections(int port) {
    try {
        RawClient client(static_cast<unsigned short>(port));
        return false;
    } catch (const std::runtime_error&) {
        return true;
    }
}

// Compared in full with the recorded dialog, so a change of wording in the server has to be made
// here too.
const QString START_FAILED =
    "Failed to start the server. Please check your network settings and try again.";

}  // namespace

class ServerThreadTest : public QObject {
    Q_OBJECT

    std::unique_ptr<LogCapture> log;
    std::unique_ptr<DialogRecorder> dialogs;
    std::unique_ptr<TempTree> tree;
    QString folder;

private Q_SLOTS:
    // Runs once, so the log and the dialog recorder are shared by all cases. That is why cases
    // take log->mark() first and look only at the records since then.
    void initTestCase() {
        log = std::make_unique<LogCapture>();
        dialogs = std::make_unique<DialogRecorder>();
        tree = std::make_unique<TempTree>();
        tree->write("hello.txt", "hello");
        folder = QString::fromStdString(tree->root().string());
    }

    // Runs before each case, so that a dialog left by the previous case is not counted in the next
    // one.
    void init() {
        dialogs->settle(0);
        dialogs->clear();
    }

    void password_is_kept_as_a_bcrypt_hash() {
        for (const QString& password : {QString("p\u00e4ss word"), QString()}) {
            // The thread is never started: the hash must be there as soon as the constructor
            // returns, for the empty password as well.
            const ServerThread thread(8000, "user", password, folder, !password.isEmpty());
            const std::string& hash = thread.password_hash();
            // A bcrypt string has 7 characters of prefix, 22 of salt and 31 of digest, which makes
            // 60.
            QCOMPARE(hash.size(), std::size_t(60));
            QCOMPARE(QByteArray::fromStdString(hash.substr(0, 7)), QByteArray("$2b$12$"));
            // toStdString() gives UTF-8, so the "ä" counts as two bytes, and the hash must have
            // been made from those same bytes.
            QVERIFY(Botan::check_bcrypt(password.toStdString(), hash));
            QVERIFY(!Botan::check_bcrypt("other", hash));
        }
    }

    void serves_and_stops() {
        const int port = free_port();
        const auto from = log->mark();
        ServerThread thread(port, "user", "secret", folder, true);
        StatusSink sink(thread);
        thread.start();
        // The macro runs the event loop while it waits, which lets the text emitted by the server
        // thread arrive. It also tells the test that the listener is up before the request is
        // sent.
        QTRY_COMPARE_WITH_TIMEOUT(sink.texts.size(), 1, 10000);
        QCOMPARE(sink.texts[0], QString("Server started on http://127.0.0.1:%1").arg(port));
        // The working directory belongs to the whole process, so the started server changes it for
        // this thread too.
        QCOMPARE(QString::fromStdString(fs::current_path().string()), folder);

        const QByteArray credentials = QByteArray("user:secret").toBase64();
        const RawResponse response = RawClient::exchange(
            static_cast<unsigned short>(port),
            request("GET", "/hello.txt", {"Authorization: Basic " + credentials.toStdString()}));
        QCOMPARE(QByteArray::fromStdString(response.body), QByteArray("hello"));

        thread.stop();
        // No event loop runs between the two lines, so stop() must have delivered its text by the
        // time it returns.
        QCOMPARE(sink.texts, QStringList() << sink.texts[0] << "Server stopped");
        QVERIFY(thread.wait(5000));
        QVERIFY(refuses_connections(port));
        // Stopping again returns at once and says so again.
        thread.stop();
        QCOMPARE(sink.texts.size(), 3);
        QCOMPARE(sink.texts[2], QString("Server stopped"));

        // Two stops were asked for, yet sleep prevention must have been switched on once and off
        // once.
        const QStringList records = log->since(from);
        QCOMPARE(records.filter("System sleep prevention activated").size(), 1);
        QCOMPARE(records.filter("System sleep prevention deactivated").size(), 1);
        QCOMPARE(fs::current_path(), tree->root());  // not undone by the stop
        QCOMPARE(dialogs->settle(), QStringList());
    }

    void stop_before_the_listener_exists() {
        const int port = free_port();
        ServerThread thread(port, "", "", folder, false);
        StatusSink sink(thread);
        // The request has to be remembered: the later start() must end by itself, without ever
        // opening the port.
        thread.stop();
        thread.start();
        QVERIFY(thread.wait(5000));
        QVERIFY(refuses_connections(port));
        // Runs the event loop for a while, so that a status still queued would arrive before the
        // list is checked for being empty.
        QTest::qWait(50);
        QCOMPARE(sink.texts, QStringList());
    }

    // Whatever moment the stop comes at after the start, the thread ends.
    void stop_right_after_start() {
        for (int round = 0; round < 8; ++round) {
            ServerThread thread(free_port(), "", "", folder, false);
            thread.start();
            // Even rounds stop at once; odd rounds wait first, for 500, 1500, 2500 and 3500
            // microseconds, to hit different stages of the start.
            if (round % 2 == 1) {
                QThread::usleep(static_cast<unsigned long>(round * 500));
            }
            thread.stop();
            // The wait must succeed before the round ends, because destroying a QThread that is
            // still running aborts the process.
            QVERIFY2(thread.wait(5000), qPrintable(QString("round %1").arg(round)));
        }
    }

    void port_already_taken() {
        HeldPort held;
        const auto from = log->mark();
        ServerThread thread(held.port(), "", "", folder, false);
        StatusSink sink(thread);
        thread.start();
        // Nobody has called stop() here, so the thread must end on its own after the failed start.
        QVERIFY(thread.wait(10000));
        QCOMPARE(dialogs->settle(), QStringList() << START_FAILED);
        QCOMPARE(sink.texts, QStringList());
        const QStringList records = log->since(from);
        // The failing path must release sleep prevention as well, and do so once.
        QCOMPARE(records.filter("System sleep prevention deactivated").size(), 1);
        QCOMPARE(records.filter("ERROR - SERVER_START_ERROR: ").size(), 1);
        thread.stop();  // nothing to stop: no listener was made
        QCOMPARE(sink.texts, QStringList());
    }

    void folder_gone() {
        // The port is free here; only the folder is missing, yet the user gets the same dialog as
        // for a taken port.
        ServerThread thread(free_port(), "", "", folder + "/no-such-folder", false);
        StatusSink sink(thread);
        thread.start();
        QVERIFY(thread.wait(10000));
        QCOMPARE(dialogs->settle(), QStringList() << START_FAILED);
        QCOMPARE(sink.texts, QStringList());
    }

    void listens_on_ipv4_loopback_only() {
        const int port = free_port();
        ServerThread thread(port, "", "", folder, false);
        StatusSink sink(thread);
        thread.start();
        // Without this wait the refused IPv6 connection would prove nothing, as the server might
        // not be listening yet.
        QTRY_COMPARE_WITH_TIMEOUT(sink.texts.size(), 1, 10000);
        const int fd = ::socket(AF_INET6, SOCK_STREAM, 0);
        sockaddr_in6 address{};
        address.sin6_family = AF_INET6;
        address.sin6_port = htons(static_cast<uint16_t>(port));
        address.sin6_addr = in6addr_loopback;
        // The result is stored first so that the descriptor is closed before QVERIFY can leave the
        // function.
        const bool connected =
            ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        ::close(fd);
        QVERIFY(!connected);
        thread.stop();
        QVERIFY(thread.wait(5000));
    }

    // Connections opened and dropped by the thousand, some with a reset: the loop goes on.
    void thousands_of_dropped_connections() {
        TempTree root;
        root.write("f.txt", "still here");
        const fs::path path = root.root();
        // Port 0 lets the system choose, and server_address() tells which port it became.
        ThreadedTCPServer server(
            "127.0.0.1", 0,
            [path](boost::asio::ip::tcp::socket& connection, const std::string& peer) {
                AuthHandler handler(connection, peer, path, "", "", false);
                handler.handle();
            });
        std::thread loop([&] { server.serve_forever(std::chrono::milliseconds(50)); });
        const auto port = server.server_address().port();
        for (int batch = 0; batch < 40; ++batch) {
            // A source address of its own per batch: a reused 4-tuple of a connection that is
            // still closing would stall the client's connect for a second.
            const std::string source = "127.0.0." + std::to_string(10 + batch);
            // The clients live until the end of the batch, so 50 connections are open together; 40
            // batches make 2000.
            std::vector<std::unique_ptr<RawClient>> clients;
            for (int i = 0; i < 50; ++i) {
                clients.push_back(std::make_unique<RawClient>(port, source));
                // Indexes 0, 3 up to 48, 17 of the 50, send a request line that breaks off,
                // leaving the handler with an unfinished request when the client goes.
                if (i % 3 == 0) {
                    clients.back()->send("GET /f.txt HT");
                }
            }
            for (std::size_t i = 0; i < clients.size(); ++i) {
                // Even indexes pass true and odd ones false, so both ways of closing meet both
                // silent clients and those with half a request.
                clients[i]->close(i % 2 == 0);
            }
        }
        const RawResponse response = RawClient::exchange(port, request("GET", "/f.txt"));
        QCOMPARE(QByteArray::fromStdString(response.body), QByteArray("still here"));
        // The order matters: shutdown() lets serve_forever() return, join() waits for that, and
        // only then is the listener closed. Until server_close() the system still completes
        // connections to the listening socket, though nobody serves them.
        server.shutdown();
        loop.join();
        QVERIFY(refuses_connections(port) == false);  // closed only by server_close
        server.server_close();
        QVERIFY(refuses_connections(port));
        QCOMPARE(dialogs->settle(), QStringList());
    }

    void shutdown_before_serving_returns_at_once() {
        ThreadedTCPServer server("127.0.0.1", 0,
                                 [](boost::asio::ip::tcp::socket&, const std::string&) {});
        // No loop is running, so shutdown() must not wait for one to finish. The next call runs on
        // this same thread, so a forgotten request would hang the test.
        server.shutdown();
        server.serve_forever();  // returns at once: the shutdown came first
        server.server_close();
    }
};

QTEST_GUILESS_MAIN(ServerThreadTest)
#include "test_server_thread.moc"
