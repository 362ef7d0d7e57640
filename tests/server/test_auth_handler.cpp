// The request gate and the routes, over real loopback connections.
#include "ServerFixture.h"
#include "server/HttpText.h"
#include "support/DialogRecorder.h"
#include "support/LogCapture.h"
#include "support/RawClient.h"
#include "support/TempTree.h"

#include <QtTest>

#include <chrono>

#include <fcntl.h>
#include <sys/stat.h>
#include <memory>

using namespace pelquin;
using namespace pelquin::test;
namespace fs = std::filesystem;

namespace {

std::string basic(const QByteArray& credentials) {
    return "Authorization: " + ("Basic " + credentials.toBase64()).toStdString();
}

constexpr std::int64_t INDEX_TIME = 1700000000;  // 2023-11-14 22:13:20 UTC

}  // namespace

class AuthHandlerTest : public QObject {
    Q_OBJECT

    std::unique_ptr<LogCapture> log;
    std::unique_ptr<DialogRecorder> dialogs;
    std::unique_ptr<TempTree> tree;
    fs::path root;
    std::unique_ptr<ServerFixture> open_server;
    std::unique_ptr<ServerFixture> gated_server;

    RawResponse get(const std::string& target, const std::vector<std::string>& headers = {},
                    const std::string& method = "GET") {
        return RawClient::exchange(open_server->port(), request(method, target, headers));
    }

private Q_SLOTS:
    void initTestCase() {
        log = std::make_unique<LogCapture>();
        dialogs = std::make_unique<DialogRecorder>();
        tree = std::make_unique<TempTree>();
        tree->write("outside/secret.txt", "SECRET");
        root = tree->mkdir("share");
        tree->write("share/a.txt", "alpha");
        tree->write("share/favicon.ico", "icon");
        tree->write("share/download", "a file named download");
        tree->write("share/etc/passwd", "inside");
        tree->write("share/sub/index.html", "<p>index</p>");
        tree->write("share/htm/index.htm", "htm index");
        tree->write("share/both/index.html", "html wins");
        tree->write("share/both/index.htm", "htm loses");
        tree->write("share/q/x", "x");
        const timespec times[2] = {{INDEX_TIME, 0}, {INDEX_TIME, 700000000}};
        QCOMPARE(::utimensat(AT_FDCWD, (root / "sub/index.html").c_str(), times, 0), 0);
        open_server = std::make_unique<ServerFixture>(root);
        gated_server =
            std::make_unique<ServerFixture>(root, true, "user", ServerFixture::hash_of_secret());
    }

    void cleanupTestCase() {
        open_server.reset();
        gated_server.reset();
    }

    void routes_data() {
        QTest::addColumn<QByteArray>("target");
        QTest::addColumn<int>("code");
        QTest::addColumn<QByteArray>("body");      // expected body, or "" to skip
        QTest::addColumn<QByteArray>("location");  // expected Location, or ""
        QTest::newRow("favicon even when the file exists")
            << QByteArray("/favicon.ico") << 404 << QByteArray() << QByteArray();
        QTest::newRow("download with a query is the file")
            << QByteArray("/download?x=1") << 200 << QByteArray("a file named download")
            << QByteArray();
        QTest::newRow("file") << QByteArray("/a.txt") << 200 << QByteArray("alpha") << QByteArray();
        QTest::newRow("two leading slashes")
            << QByteArray("//a.txt") << 200 << QByteArray("alpha") << QByteArray();
        QTest::newRow("folder without slash")
            << QByteArray("/sub") << 301 << QByteArray() << QByteArray("/sub/");
        QTest::newRow("redirect keeps the query")
            << QByteArray("/q?a=1&b=/x") << 301 << QByteArray() << QByteArray("/q/?a=1&b=/x");
        QTest::newRow("redirect of an encoded name")
            << QByteArray("/%73ub") << 301 << QByteArray() << QByteArray("/%73ub/");
        QTest::newRow("index.html")
            << QByteArray("/sub/") << 200 << QByteArray("<p>index</p>") << QByteArray();
        QTest::newRow("index.htm")
            << QByteArray("/htm/") << 200 << QByteArray("htm index") << QByteArray();
        QTest::newRow("index.html before index.htm")
            << QByteArray("/both/") << 200 << QByteArray("html wins") << QByteArray();
        QTest::newRow("missing") << QByteArray("/missing") << 404 << QByteArray() << QByteArray();
        QTest::newRow("file with a slash")
            << QByteArray("/a.txt/") << 404 << QByteArray() << QByteArray();
        QTest::newRow("no redirect to another host")
            << QByteArray("/\\evil.example") << 404 << QByteArray() << QByteArray();
        QTest::newRow("encoded slashes name no host")
            << QByteArray("/%2f%2fsub") << 301 << QByteArray() << QByteArray("/%2f%2fsub/");
    }
    void routes() {
        QFETCH(QByteArray, target);
        QFETCH(int, code);
        QFETCH(QByteArray, body);
        QFETCH(QByteArray, location);
        const RawResponse response = get(target.toStdString());
        QCOMPARE(response.code, code);
        QVERIFY(response.status_line.rfind("HTTP/1.0 ", 0) == 0);
        const auto names = response.header_names();
        QVERIFY(names.size() >= 3);
        QCOMPARE(q(names[0]), QByteArray("Server"));
        QCOMPARE(q(names[1]), QByteArray("Date"));
        QCOMPARE(q(names[2]) + ": " + q(response.header("Cache-Control")),
                 QByteArray("Cache-Control: private, no-store"));
        if (!body.isEmpty()) {
            QCOMPARE(q(response.body), body);
        }
        if (!location.isEmpty()) {
            QCOMPARE(q(response.header("Location")), location);
            QCOMPARE(q(response.header("Content-Length")), QByteArray("0"));
            QCOMPARE(q(response.body), QByteArray());
        }
        if (code == 404) {
            QVERIFY(response.body.find("Error code: 404") != std::string::npos);
        }
    }

    void plain_file_answer_headers() {
        const RawResponse response = get("/sub/");
        QCOMPARE(response.header_names(),
                 (std::vector<std::string>{"Server", "Date", "Cache-Control", "Content-type",
                                           "Content-Length", "Last-Modified"}));
        QCOMPARE(q(response.header("Content-type")), QByteArray("text/html"));
        QCOMPARE(q(response.header("Content-Length")), QByteArray("12"));
        QCOMPARE(q(response.header("Last-Modified")), q(http_text::http_date(INDEX_TIME)));
    }

    void not_modified_data() {
        QTest::addColumn<QByteArray>("since");
        QTest::addColumn<bool>("none_match");
        QTest::addColumn<int>("code");
        QTest::newRow("same second") << q(http_text::http_date(INDEX_TIME)) << false << 304;
        QTest::newRow("later") << q(http_text::http_date(INDEX_TIME + 60)) << false << 304;
        QTest::newRow("asctime form") << QByteArray("Tue Nov 14 22:13:20 2023") << false << 304;
        QTest::newRow("one second earlier")
            << q(http_text::http_date(INDEX_TIME - 1)) << false << 200;
        QTest::newRow("with If-None-Match") << q(http_text::http_date(INDEX_TIME)) << true << 200;
        QTest::newRow("not a date") << QByteArray("yesterday") << false << 200;
    }
    void not_modified() {
        QFETCH(QByteArray, since);
        QFETCH(bool, none_match);
        QFETCH(int, code);
        std::vector<std::string> headers{"If-Modified-Since: " + since.toStdString()};
        if (none_match) {
            headers.push_back("If-None-Match: \"x\"");
        }
        const RawResponse response = get("/sub/", headers);
        QCOMPARE(response.code, code);
        if (code == 304) {
            QCOMPARE(response.header_names(),
                     (std::vector<std::string>{"Server", "Date", "Cache-Control"}));
            QCOMPARE(q(response.body), QByteArray());
        }
    }

    void head_route_data() {
        QTest::addColumn<QByteArray>("target");
        QTest::addColumn<int>("code");
        QTest::addColumn<QByteArray>("length");
        QTest::newRow("file") << QByteArray("/a.txt") << 200 << QByteArray("5");
        QTest::newRow("download is looked up")
            << QByteArray("/download") << 200 << QByteArray("21");
        QTest::newRow("favicon is looked up")
            << QByteArray("/favicon.ico") << 200 << QByteArray("4");
        QTest::newRow("folder") << QByteArray("/sub") << 301 << QByteArray("0");
        QTest::newRow("index") << QByteArray("/sub/") << 200 << QByteArray("12");
        QTest::newRow("missing") << QByteArray("/nope") << 404 << QByteArray();
    }
    void head_route() {
        QFETCH(QByteArray, target);
        QFETCH(int, code);
        QFETCH(QByteArray, length);
        const RawResponse response = get(target.toStdString(), {}, "HEAD");
        QCOMPARE(response.code, code);
        QCOMPARE(q(response.body), QByteArray());
        QVERIFY(response.header("Accept-Ranges") == nullptr);
        if (!length.isEmpty()) {
            QCOMPARE(q(response.header("Content-Length")), length);
        }
        if (code == 200) {
            QVERIFY(response.header("Last-Modified") != nullptr);
            QVERIFY(response.header("Content-type") != nullptr);
        }
    }

    void refused_requests_data() {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<int>("code");
        QTest::newRow("POST with a body")
            << QByteArray("POST /a.txt HTTP/1.0\r\nContent-Length: 5\r\n\r\nhello") << 501;
        QTest::newRow("DELETE") << QByteArray("DELETE /a.txt HTTP/1.0\r\n\r\n") << 501;
        QTest::newRow("HTTP/0.9, waiting for the answer") << QByteArray("GET /a.txt\r\n") << 400;
        QTest::newRow("HTTP/2.0") << QByteArray("GET /a.txt HTTP/2.0\r\n\r\n") << 505;
        QTest::newRow("long request line") << "GET /" + QByteArray(20000, 'a') + " HTTP/1.0\r\n\r\n"
                                           << 414;
        QTest::newRow("huge header")
            << "GET /a.txt HTTP/1.0\r\nX-Big: " + QByteArray(70000, 'b') + "\r\n\r\n"
            << 431;
        QTest::newRow("many headers")
            << "GET /a.txt HTTP/1.0\r\n" + QByteArray("X-N: 1\r\n").repeated(500) + "\r\n"
            << 431;
        QTest::newRow("bare LF") << QByteArray("GET /a.txt HTTP/1.0\n\n") << 400;
        QTest::newRow("control byte in the target")
            << QByteArray("GET /a\x01 HTTP/1.0\r\n\r\n") << 400;
    }
    void refused_requests() {
        QFETCH(QByteArray, bytes);
        QFETCH(int, code);
        RawClient client(open_server->port());
        client.send(bytes.toStdString());
        const RawResponse response = RawClient::parse(client.read_all());
        QCOMPARE(response.code, code);
        QVERIFY(response.status_line.rfind("HTTP/1.0 ", 0) == 0);
        QCOMPARE(q(response.header("Connection")), QByteArray("close"));
        QCOMPARE(q(response.header("Content-Type")), QByteArray("text/html;charset=utf-8"));
        QCOMPARE(q(response.header("Content-Length")),
                 QByteArray::number(int(response.body.size())));
        QVERIFY(response.body.find("alpha") == std::string::npos);
    }

    // A head that arrives a byte at a time is read whole, and its limits still hold.
    void trickled_requests_data() {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<int>("code");
        QTest::newRow("request") << QByteArray("GET /a.txt HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n")
                                 << 200;
        QTest::newRow("over-long line")
            << "GET /" + QByteArray(MAX_REQUEST_LINE - 3, 'a') << 414;  // refused at its last byte
    }
    void trickled_requests() {
        QFETCH(QByteArray, bytes);
        QFETCH(int, code);
        RawClient client(open_server->port());
        for (int i = 0; i < bytes.size(); ++i) {
            client.send(std::string(1, bytes[i]));
            if (i < 64) {
                QThread::usleep(500);  // let the first pieces arrive one by one
            }
        }
        const RawResponse response = RawClient::parse(client.read_all());
        QCOMPARE(response.code, code);
        if (code == 200) {
            QCOMPARE(q(response.body), QByteArray("alpha"));
        }
    }

    void traversal_data() {
        QTest::addColumn<QByteArray>("target");
        QTest::addColumn<int>("code");
        QTest::addColumn<QByteArray>("body");
        QTest::newRow("..") << QByteArray("/../outside/secret.txt") << 404 << QByteArray();
        QTest::newRow("../ to a name inside")
            << QByteArray("/../../etc/passwd") << 200 << QByteArray("inside");
        QTest::newRow("%2e%2e") << QByteArray("/%2e%2e/outside/secret.txt") << 404 << QByteArray();
        QTest::newRow("%252e%252e")
            << QByteArray("/%252e%252e/outside/secret.txt") << 404 << QByteArray();
        QTest::newRow("..%2f") << QByteArray("/..%2f..%2fetc/passwd") << 200
                               << QByteArray("inside");
        QTest::newRow("..%5c") << QByteArray("/..%5coutside%5csecret.txt") << 301 << QByteArray();
        QTest::newRow("backslashes")
            << QByteArray("/..\\outside\\secret.txt") << 301 << QByteArray();
        QTest::newRow("C:") << QByteArray("/C:/outside/secret.txt") << 404 << QByteArray();
        QTest::newRow("%00") << QByteArray("/a.txt%00.html") << 404 << QByteArray();
        QTest::newRow("%c0%ae") << QByteArray("/%c0%ae%c0%ae/outside/secret.txt") << 404
                                << QByteArray();
        QTest::newRow("not UTF-8") << QByteArray("/%ff%fe/../a.txt") << 200 << QByteArray("alpha");
        QTest::newRow("very long")
            << "/" + QByteArray("../").repeated(2000) + "a.txt" << 200 << QByteArray("alpha");
        QTest::newRow("very long name") << "/" + QByteArray(5000, 'n') << 404 << QByteArray();
        QTest::newRow("absolute in the query")
            << QByteArray("/?/../../outside/secret.txt") << 0 << QByteArray();
    }
    void traversal() {
        QFETCH(QByteArray, target);
        QFETCH(int, code);
        QFETCH(QByteArray, body);
        const RawResponse response = get(target.toStdString());
        QVERIFY(response.raw.find("SECRET") == std::string::npos);
        if (code != 0) {
            QCOMPARE(response.code, code);
        }
        if (!body.isEmpty()) {
            QCOMPARE(q(response.body), body);
        }
        if (code == 301) {
            const QByteArray location = q(response.header("Location"));
            QVERIFY(!location.startsWith("//") && !location.startsWith("/\\"));
        }
    }

    void gate_data() {
        QTest::addColumn<QByteArray>("header");  // whole header line, or "" for none
        QTest::addColumn<QByteArray>("method");
        QTest::addColumn<int>("code");
        QTest::addColumn<QByteArray>("warning");  // expected WARNING reason, or ""
        QTest::newRow("no header") << QByteArray() << QByteArray("GET") << 401 << QByteArray();
        QTest::newRow("right") << q(basic("user:s3cret:x")) << QByteArray("GET") << 200
                               << QByteArray();
        QTest::newRow("scheme in any case")
            << "Authorization: bAsIc " + QByteArray("user:s3cret:x").toBase64() << QByteArray("GET")
            << 200 << QByteArray();
        QTest::newRow("two blanks")
            << "Authorization: Basic  " + QByteArray("user:s3cret:x").toBase64()
            << QByteArray("GET") << 200 << QByteArray();
        QTest::newRow("other scheme") << QByteArray("Authorization: Bearer dXNlcjpzM2NyZXQ6eA==")
                                      << QByteArray("GET") << 401 << QByteArray();
        QTest::newRow("wrong user")
            << q(basic("User:s3cret:x")) << QByteArray("GET") << 401 << QByteArray();
        QTest::newRow("wrong password")
            << q(basic("user:s3cret")) << QByteArray("GET") << 401 << QByteArray();
        QTest::newRow("no blank") << QByteArray("Authorization: Basic") << QByteArray("GET") << 401
                                  << QByteArray("no blank after the scheme");
        QTest::newRow("bad Base64")
            << QByteArray("Authorization: Basic dXNlcjpw") + "Q" << QByteArray("GET") << 401
            << QByteArray("invalid Base64 padding");
        QTest::newRow("no colon") << q(basic("users3cret")) << QByteArray("GET") << 401
                                  << QByteArray("no colon in the credentials");
        QTest::newRow("not UTF-8") << q(basic("user:\xff")) << QByteArray("GET") << 401
                                   << QByteArray("credentials are not valid UTF-8");
        QTest::newRow("HEAD, no header")
            << QByteArray() << QByteArray("HEAD") << 401 << QByteArray();
        QTest::newRow("HEAD, malformed") << QByteArray("Authorization: Basic") << QByteArray("HEAD")
                                         << 401 << QByteArray("no blank after the scheme");
    }
    void gate() {
        QFETCH(QByteArray, header);
        QFETCH(QByteArray, method);
        QFETCH(int, code);
        QFETCH(QByteArray, warning);
        std::vector<std::string> headers;
        if (!header.isEmpty()) {
            headers.push_back(header.toStdString());
        }
        dialogs->settle(0);
        dialogs->clear();
        const auto from = log->mark();
        const RawResponse response = RawClient::exchange(
            gated_server->port(), request(method.toStdString(), "/a.txt", headers));
        QCOMPARE(response.code, code);
        if (code == 401) {
            QCOMPARE(response.status_line, std::string("HTTP/1.0 401 Unauthorized"));
            QCOMPARE(q(response.header("WWW-Authenticate")),
                     QByteArray("Basic realm=\"Secure File Server\""));
            QCOMPARE(q(response.header("Content-type")), QByteArray("text/html"));
            QVERIFY(response.header("Content-Length") == nullptr);
            QCOMPARE(q(response.body),
                     method == "GET" ? QByteArray("Authentication required") : QByteArray());
        } else {
            QCOMPARE(q(response.body), QByteArray("alpha"));
        }
        const QStringList records = log->since(from);
        const QStringList warnings = records.filter("WARNING - ");
        if (warning.isEmpty()) {
            QCOMPARE(warnings, QStringList());
        } else {
            QCOMPARE(warnings, QStringList()
                                   << "WARNING - Malformed Authorization header: " + warning);
        }
        QCOMPARE(records.filter("ERROR").size(), 0);
        QCOMPARE(dialogs->settle(50), QStringList());
    }

    void gate_comes_before_the_routes() {
        for (const char* target : {"/favicon.ico", "/download", "/missing", "/sub"}) {
            const RawResponse response =
                RawClient::exchange(gated_server->port(), request("GET", target));
            QCOMPARE(response.code, 401);
        }
    }

    void host_check_data() {
        QTest::addColumn<QByteArray>("host");
        QTest::addColumn<int>("code");
        QTest::newRow("none") << QByteArray() << 401;
        QTest::newRow("loopback") << QByteArray("127.0.0.1:8000") << 401;
        QTest::newRow("tunnel") << QByteArray("abc.trycloudflare.com") << 401;
        QTest::newRow("rebinding") << QByteArray("evil.example") << 403;
        QTest::newRow("lookalike") << QByteArray("eviltrycloudflare.com") << 403;
    }
    void host_check() {
        QFETCH(QByteArray, host);
        QFETCH(int, code);
        std::vector<std::string> headers;
        if (!host.isEmpty()) {
            headers.push_back("Host: " + host.toStdString());
        }
        const auto from = log->mark();
        const RawResponse response =
            RawClient::exchange(gated_server->port(), request("GET", "/a.txt", headers));
        QCOMPARE(response.code, code);
        const QStringList warnings = log->since(from).filter("WARNING");
        if (code == 403) {
            QCOMPARE(response.status_line, std::string("HTTP/1.0 403 Access denied"));
            QCOMPARE(warnings, QStringList() << "WARNING - Refused request for host: " + host);
        } else {
            QCOMPARE(warnings, QStringList());
        }
    }

    void other_loopback_address_data() {
        QTest::addColumn<QByteArray>("method");
        QTest::addColumn<QByteArray>("target");
        QTest::addColumn<int>("code");
        QTest::newRow("file") << QByteArray("GET") << QByteArray("/a.txt") << 403;
        QTest::newRow("folder") << QByteArray("GET") << QByteArray("/sub/") << 403;
        QTest::newRow("favicon") << QByteArray("GET") << QByteArray("/favicon.ico") << 404;
        QTest::newRow("HEAD does not test the peer")
            << QByteArray("HEAD") << QByteArray("/a.txt") << 200;
    }
    void other_loopback_address() {
        QFETCH(QByteArray, method);
        QFETCH(QByteArray, target);
        QFETCH(int, code);
        const RawResponse response = RawClient::exchange(
            open_server->port(), request(method.toStdString(), target.toStdString()), "127.0.0.2");
        QCOMPARE(response.code, code);
        if (code == 403) {
            QCOMPARE(response.status_line, std::string("HTTP/1.0 403 Access denied"));
        }
    }

    void access_log_lines() {
        auto from = log->mark();
        get("/a.txt");
        QVERIFY(log->wait_for(from, "200 -"));
        QCOMPARE(log->since(from), QStringList() << "INFO - \"GET /a.txt HTTP/1.0\" 200 -");

        from = log->mark();
        get("/missing");
        QVERIFY(log->wait_for(from, "404 -"));
        QCOMPARE(log->since(from), QStringList() << "INFO - code 404, message File not found"
                                                 << "INFO - \"GET /missing HTTP/1.0\" 404 -");

        // What a visitor writes cannot start a line of its own.
        from = log->mark();
        RawClient::exchange(open_server->port(), "GET /\x1b[31m\r\nINFO - x HTTP/1.0\r\n\r\n");
        QVERIFY(log->wait_for(from, "400 -"));
        const QStringList records = log->since(from);
        QCOMPARE(records.size(), 2);
        QCOMPARE(records[1], QString("INFO - \"GET /\\x1b[31m\" 400 -"));
    }
};

QTEST_GUILESS_MAIN(AuthHandlerTest)
#include "test_auth_handler.moc"
