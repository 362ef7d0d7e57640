// Whole and ranged downloads, over real loopback connections.
#include "ServerFixture.h"
#include "support/DialogRecorder.h"
#include "support/LogCapture.h"
#include "support/RawClient.h"
#include "support/TempTree.h"

#include <QProcess>
#include <QtTest>

#include <fstream>
#include <memory>

using namespace pelquin;
using namespace pelquin::test;
namespace fs = std::filesystem;

namespace {

// Bytes that differ at every offset of a piece, so a shifted range cannot pass.
std::string pattern(std::size_t size) {
    // Starts as zero bytes, each overwritten in the loop. Tests call it again with the same size,
    // or keep the result, to know what a download must hold.
    std::string data(size, '\0');
    for (std::size_t i = 0; i < size; ++i) {
        // The product alone would repeat every 256 bytes, so i / 251 adds a slow drift: offset 0
        // gives 0, but offset 256 gives 0 + 1 = 1. The whole sequence repeats after 251 * 256 =
        // 64256 bytes, and 8 MiB is no multiple of that, so a piece sent twice does not match.
        data[i] = static_cast<char>((i * 131 + i / 251) & 0xff);
    }
    return data;
}

std::string read_file(const fs::path& path) {
    // A file that cannot be opened reads as an empty string, so the caller's comparison fails
    // instead of an exception being thrown.
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Answers every GET with handle_file_request for a file that does not exist (any more).
class VanishedFileHandler : public AuthHandler {
public:
    using AuthHandler::AuthHandler;

protected:
    // Skips the lookup of the requested path, so the missing file is first noticed inside
    // handle_file_request.
    void do_GET() override { handle_file_request(directory / "vanished.bin"); }
};

}  // namespace

// Qt Test runs initTestCase first, then the slots in the order they are declared, and
// cleanupTestCase last. All but one of the download tests use the one server and tree made at the
// start, so each removes the large files it adds and reads the log only from its own mark.
class FileDownloadTest : public QObject {
    Q_OBJECT

    std::unique_ptr<LogCapture> log;
    std::unique_ptr<DialogRecorder> dialogs;
    std::unique_ptr<TempTree> tree;
    // Declared after the tree, so that even without cleanupTestCase it is destroyed before the
    // folder it serves.
    std::unique_ptr<ServerFixture> server;
    std::string thousand;

    RawResponse get(const std::string& target, const std::vector<std::string>& headers = {}) {
        return RawClient::exchange(server->port(), request("GET", target, headers));
    }

private Q_SLOTS:
    // The log and dialog recorders are made before the server, so that they already listen when it
    // starts.
    void initTestCase() {
        log = std::make_unique<LogCapture>();
        dialogs = std::make_unique<DialogRecorder>();
        tree = std::make_unique<TempTree>();
        thousand = pattern(1000);
        tree->write("thousand.bin", thousand);
        tree->write("empty.txt", "");
        tree->write("page.html", "<b>x</b>");
        server = std::make_unique<ServerFixture>(tree->root());
    }

    void cleanupTestCase() {
        // The server goes first, so a dialog raised while it shuts down is still counted by the
        // check that follows.
        server.reset();
        QCOMPARE(dialogs->settle(), QStringList());
    }

    void whole_file() {
        const RawResponse response = get("/thousand.bin");
        QCOMPARE(response.status_line, std::string("HTTP/1.0 200 OK"));
        // Compares a list, so the order of the headers counts, and an additional one fails as
        // well.
        QCOMPARE(response.header_names(),
                 (std::vector<std::string>{"Server", "Date", "Cache-Control", "Content-Type",
                                           "Accept-Ranges", "Content-Length"}));
        QCOMPARE(q(response.header("Content-Type")), QByteArray("application/octet-stream"));
        QCOMPARE(q(response.header("Accept-Ranges")), QByteArray("bytes"));
        QCOMPARE(q(response.header("Content-Length")), QByteArray("1000"));
        QVERIFY(response.body == thousand);
        QCOMPARE(q(get("/page.html").header("Content-Type")), QByteArray("text/html"));
    }

    // Rows that expect 416 carry 0 and 0 for start and end, which ranges() does not use for them.
    void ranges_data() {
        QTest::addColumn<QByteArray>("range");
        QTest::addColumn<int>("code");
        QTest::addColumn<int>("start");
        QTest::addColumn<int>("end");
        QTest::newRow("0-499") << QByteArray("bytes=0-499") << 206 << 0 << 499;
        QTest::newRow("500-") << QByteArray("bytes=500-") << 206 << 500 << 999;
        // The last offset of the file is 999, so the end is cut to that and 100 bytes come back.
        QTest::newRow("900-5000 clamped") << QByteArray("bytes=900-5000") << 206 << 900 << 999;
        QTest::newRow("999-999") << QByteArray("bytes=999-999") << 206 << 999 << 999;
        // Only the first range of a list is answered, as a plain 206 with a single Content-Range.
        QTest::newRow("0-99 of a list") << QByteArray("bytes=0-99,200-299") << 206 << 0 << 99;
        QTest::newRow("end beyond any integer")
            << "bytes=10-" + QByteArray(50, '9') << 206 << 10 << 999;
        QTest::newRow("start 1000") << QByteArray("bytes=1000-") << 416 << 0 << 0;
        QTest::newRow("100-50") << QByteArray("bytes=100-50") << 416 << 0 << 0;
        // A suffix range does not give the last 100 bytes here; it is refused like a malformed
        // one.
        QTest::newRow("suffix") << QByteArray("bytes=-100") << 416 << 0 << 0;
        QTest::newRow("capitals") << QByteArray("BYTES=0-99") << 416 << 0 << 0;
        QTest::newRow("start beyond any integer")
            << "bytes=" + QByteArray(50, '9') + "-" << 416 << 0 << 0;
        // Sends a Range header with nothing after the colon, which must give the whole file.
        QTest::newRow("empty value is no range") << QByteArray() << 200 << 0 << 999;
        // Headers this long once overflowed the connection thread's stack in the matcher.
        QTest::newRow("start of 60000 digits")
            << "bytes=" + QByteArray(60000, '1') + "-" << 416 << 0 << 0;
        QTest::newRow("end of 60000 digits")
            << "bytes=7-" + QByteArray(60000, '9') << 206 << 7 << 999;
    }
    void ranges() {
        QFETCH(QByteArray, range);
        QFETCH(int, code);
        QFETCH(int, start);
        QFETCH(int, end);
        const auto from = log->mark();
        const RawResponse response = get("/thousand.bin", {"Range: " + range.toStdString()});
        QCOMPARE(response.code, code);
        if (code == 416) {
            QCOMPARE(response.status_line, std::string("HTTP/1.0 416 Range Not Satisfiable"));
            QVERIFY(response.header("Content-Range") == nullptr);
            // Waits for the request's own record before counting, or the count could be taken too
            // early.
            QVERIFY(log->wait_for(from, "416 -"));
            QCOMPARE(log->since(from).size(), 2);
            return;
        }
        // Both ends are inclusive: 0-499 is 499 - 0 + 1 = 500 bytes, and 999-999 is one.
        const auto length = static_cast<std::size_t>(end - start + 1);
        QVERIFY(response.body == thousand.substr(static_cast<std::size_t>(start), length));
        QCOMPARE(q(response.header("Content-Length")), QByteArray::number(qulonglong(length)));
        if (code == 206) {
            QCOMPARE(response.status_line, std::string("HTTP/1.0 206 Partial Content"));
            QCOMPARE(
                response.header_names(),
                (std::vector<std::string>{"Server", "Date", "Cache-Control", "Content-Type",
                                          "Accept-Ranges", "Content-Range", "Content-Length"}));
            QCOMPARE(
                q(response.header("Content-Range")),
                "bytes " + QByteArray::number(start) + "-" + QByteArray::number(end) + "/1000");
        }
    }

    void empty_file() {
        const RawResponse whole = get("/empty.txt");
        QCOMPARE(whole.code, 200);
        QCOMPARE(q(whole.header("Content-Length")), QByteArray("0"));
        QCOMPARE(q(whole.body), QByteArray());
        // An empty file has no byte 0, so even the smallest range starts beyond its end.
        QCOMPARE(get("/empty.txt", {"Range: bytes=0-"}).code, 416);
        QCOMPARE(get("/empty.txt", {"Range: bytes=0-0"}).code, 416);
    }

    // Around one piece of 8 MiB: nothing lost or repeated where pieces meet.
    void piece_boundary_data() {
        QTest::addColumn<qulonglong>("size");
        QTest::addColumn<QByteArray>("range");
        QTest::newRow("exactly one piece") << qulonglong(AuthHandler::chunk_size) << QByteArray();
        QTest::newRow("one byte more") << qulonglong(AuthHandler::chunk_size + 1) << QByteArray();
        // The file has 16777219 bytes. The range skips the first five and the very last, and runs
        // over offsets 8388608 and 16777216, where pieces of the whole file would meet.
        QTest::newRow("range across the boundary")
            << qulonglong(2 * AuthHandler::chunk_size + 3) << QByteArray("bytes=5-16777217");
    }
    void piece_boundary() {
        QFETCH(qulonglong, size);
        QFETCH(QByteArray, range);
        const std::string data = pattern(size);
        tree->write("big.bin", data);
        std::vector<std::string> headers;
        if (!range.isEmpty()) {
            headers.push_back("Range: " + range.toStdString());
        }
        const RawResponse response = get("/big.bin", headers);
        if (range.isEmpty()) {
            QCOMPARE(response.code, 200);
            QVERIFY(response.body == data);
        } else {
            QCOMPARE(response.code, 206);
            // Repeats the bounds of the only row with a range; another such row needs them taken
            // from its data.
            QVERIFY(response.body == data.substr(5, 16777217 - 5 + 1));
        }
        fs::remove(tree->root() / "big.bin");
    }

    void curl_resumes_an_interrupted_download() {
        const std::string data = pattern(20 * 1000 * 1000 + 7);
        tree->write("movie.mkv", data);
        TempTree out;
        const fs::path partial = out.root() / "movie.mkv";
        {
            // The inner scope closes the stream, so all 7654321 bytes are in the file before curl
            // looks at its size.
            std::ofstream file(partial, std::ios::binary);
            file.write(data.data(), 7654321);  // what the first, cut-off attempt left behind
        }
        QProcess curl;
        // With "-C -" curl takes the size of the partial file as its offset and asks for the
        // remaining 20000007 - 7654321 = 12345686 bytes, which it appends. --fail turns an HTTP
        // error into a non-zero exit code. Without curl installed the wait below fails, and so
        // does the test.
        curl.start("curl", {"--silent", "--show-error", "--fail", "-C", "-", "-o",
                            QString::fromStdString(partial.string()),
                            QString("http://127.0.0.1:%1/movie.mkv").arg(server->port())});
        QVERIFY(curl.waitForFinished(60000));
        QCOMPARE(curl.exitCode(), 0);
        QVERIFY(read_file(partial) == data);
        fs::remove(tree->root() / "movie.mkv");
    }

    void visitor_leaves_in_the_middle() {
        // Far more than the socket buffers usually hold, so the server is still sending when the
        // client goes.
        tree->write("large.bin", pattern(64 * 1024 * 1024));
        const auto from = log->mark();
        {
            RawClient client(server->port());
            client.send(request("GET", "/large.bin"));
            QVERIFY(client.read_at_least(1 << 20).size() >= (1u << 20));
            client.close(true);
        }
        QVERIFY(log->wait_for(from, "Client disconnected during file transfer: "));
        // Gives a second disconnect record or a late error time to arrive; without the pause the
        // counts below could miss it.
        QTest::qWait(200);
        const QStringList records = log->since(from);
        QCOMPARE(records.filter("Client disconnected").size(), 1);
        QCOMPARE(records.filter("ERROR").size(), 0);
        // Part of the body is already out, so no 500 answer may follow it.
        QCOMPARE(records.filter(" 500 ").size(), 0);
        QCOMPARE(dialogs->settle(), QStringList());
        fs::remove(tree->root() / "large.bin");
    }

    void file_gone_before_its_size_is_measured() {
        const fs::path root = tree->root();
        // The shared server uses its own handler, so this test starts a listener of its own. Port
        // 0 lets the system pick a free one, which is read back for the request.
        ThreadedTCPServer listener(
            "127.0.0.1", 0,
            [root](boost::asio::ip::tcp::socket& connection, const std::string& peer) {
                VanishedFileHandler handler(connection, peer, root, "", "", false);
                handler.handle();
            });
        // serve_forever keeps its thread busy until shutdown() is called, so it cannot run on the
        // test's own thread.
        std::thread loop([&] { listener.serve_forever(std::chrono::milliseconds(50)); });
        const auto from = log->mark();
        const RawResponse response =
            RawClient::exchange(listener.server_address().port(), request("GET", "/x"));
        listener.shutdown();
        // Must come before the first check: a failing QCOMPARE returns at once, and destroying a
        // thread that is still joinable ends the whole program.
        loop.join();
        QCOMPARE(response.status_line, std::string("HTTP/1.0 500 Error serving file"));
        QCOMPARE(q(response.header("Content-Length")),
                 QByteArray::number(qulonglong(response.body.size())));
        const QStringList records = log->since(from);
        QCOMPARE(records.filter("ERROR - Error in handle_file_request: ").size(), 1);
        QCOMPARE(records.filter("INFO - code 500, message Error serving file").size(), 1);
        QCOMPARE(dialogs->settle(), QStringList());
    }
};

// Runs on a QCoreApplication, so no display is needed. The moc file is included below because the
// Q_OBJECT class is defined in a source file.
QTEST_GUILESS_MAIN(FileDownloadTest)
#include "test_file_download.moc"
