// Sharing with the file server and the fake tunnel client: the start shows the address, the stop
// leaves no child and no listener, and a visitor reaches the folder through the fake's forwarded
// port, with and without credentials.
#include "AppTestSupport.h"
#include "app/EmergencyCleanup.h"
#include "build_config.h"
#include "fixtures/FakeCloudflared.h"
#include "server/ServerThread.h"
#include "support/LogCapture.h"
#include "support/RawClient.h"
#include "support/TempTree.h"
#include "tunnel/CloudflaredThread.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QtTest>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>

using namespace pelquin;
using namespace pelquin::test;
namespace fs = std::filesystem;

namespace {

// The text is 30 bytes long with its line end. The range test depends on this: bytes 6 to 9 are
// "from", and the total it expects in Content-Range is this size.
const std::string HELLO = "Hello from the shared folder.\n";

// The default label has to agree with the address the fake client announces, because
// sharing_shown() waits for exactly this text.
QString address(const QString& label = "quick-tunnel") {
    return "https://" + label + "." + QString::fromUtf8(build::QUICK_TUNNEL_DOMAIN);
}

// Names the same host as address(), so a request looks as if it had been made to the public
// address although it goes to a local port.
std::string host_line() {
    return "Host: quick-tunnel." + std::string(build::QUICK_TUNNEL_DOMAIN);
}

// Basic credentials are the base64 form of "user:password", split at the first ':'. A password may
// thus contain one, but a user name may not.
std::string basic(const std::string& user, const std::string& password) {
    return "Authorization: Basic " +
           QByteArray::fromStdString(user + ":" + password).toBase64().toStdString();
}

QString path_text(const fs::path& path) {
    return QString::fromStdString(path.string());
}

// Waits for a log record without running the event loop, so queued signals stay queued.
bool log_gains_without_events(const LogTail& tail, const QString& text) {
    // Up to 2000 rounds with a pause of 10 ms give about 20 seconds, in line with the limit in
    // sharing_shown(). The log is read again in each round.
    for (int i = 0; i < 2000; ++i) {
        for (const QString& record : tail.records()) {
            if (record.contains(text)) {
                return true;
            }
        }
        // A plain sleep on purpose: QTest::qWait would run the event loop and deliver the very
        // signals that must stay queued.
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

}  // namespace

// The shared folder and the log are set up once, while each test gets its own fake client and
// window. The window uses the fake's folder, so it is created after the fake and destroyed before
// it.
class SharingTest : public QObject {
    Q_OBJECT

    TempTree home_;
    TempTree work_;
    TempTree shared_;
    fs::path log_;
    std::unique_ptr<FakeCloudflared> fake_;
    std::unique_ptr<TestWindow> window_;

    // The form typed and pressed as a user does.
    void press_start(const QString& user = {}, const QString& password = {}) {
        // Typing adds to what the field already holds, so the field must be empty beforehand. A
        // test that starts twice with the same window has to clear it first.
        QTest::keyClicks(window_->dir_input, path_text(shared_.root()));
        // Tests for a null string, not an empty one. The default argument leaves authentication
        // off, while an empty but non-null user name would still tick the box.
        if (!user.isNull()) {
            QTest::keyClicks(window_->username_input, user);
            QTest::keyClicks(window_->password_input, password);
            // Clicks near the left edge, on the box itself. The centre of a wide check box can lie
            // beyond its label, where a click does not toggle it.
            QTest::mouseClick(window_->auth_checkbox, Qt::LeftButton, {},
                              QPoint(4, window_->auth_checkbox->height() / 2));
            // A failing QVERIFY returns from this helper but not from the test that called it. The
            // test goes on and then fails again while waiting for the address.
            QVERIFY(window_->auth_checkbox->isChecked());
        }
        QVERIFY(window_->start_button->isEnabled());
        QTest::mouseClick(window_->start_button, Qt::LeftButton);
    }

    bool sharing_shown() {
        // qWaitFor runs the event loop while it waits, which lets signals queued by the worker
        // threads reach the window. After 20 seconds without the address it gives up and returns
        // false.
        return QTest::qWaitFor([&] { return window_->tunnel_url_input->text() == address(); },
                               20000);
    }

private Q_SLOTS:
    void initTestCase() {
        log_ = log_below_home(home_.root());
        const fs::path source = qEnvironmentVariable("PELQUIN_TEST_SOURCE_DIR").toStdString();
        fs::copy_file(source / "icon.ico", work_.root() / "icon.ico");
        shared_.write("hello.txt", HELLO);
        shared_.write("sub/inner.txt", "inner");
    }

    void init() {
        // The server makes the shared folder the working folder; each test begins elsewhere.
        QVERIFY(QDir::setCurrent(path_text(work_.root())));
        fake_ = std::make_unique<FakeCloudflared>("forward\n");
        window_ = std::make_unique<TestWindow>(fake_->folder());
    }

    void cleanup() {
        // The window goes first because its end stops the threads and the child process, which
        // were started from the fake's folder.
        window_.reset();
        fake_.reset();
    }

    void start_shows_the_address() {
        AnsweredBoxes boxes;
        press_start();
        QVERIFY(sharing_shown());
        QCOMPARE(form_state(*window_), "start off, stop on, copy on, link '" + address() + "'");
        const int port = fake_->local_port();
        // The upper limit is exclusive, as in the port probe: 8999 is the last port a server may
        // get.
        QVERIFY2(port >= 8000 && port < 9000, qPrintable(QString::number(port)));
        QCOMPARE(fake_->args(),
                 std::vector<std::string>({fake_->path().toStdString(), "tunnel", "--no-autoupdate",
                                           "--url", "http://127.0.0.1:" + std::to_string(port)}));
        // Asks the file server directly on its own port, without the fake in between, so a failure
        // here points to the server and not to the forwarding.
        const auto answer =
            RawClient::exchange(static_cast<unsigned short>(port), request("GET", "/hello.txt"));
        QCOMPARE(answer.code, 200);
        QCOMPARE(answer.body, HELLO);

        window_->copy_url_button->click();
        QCOMPARE(QGuiApplication::clipboard()->text(), address());
        // The exact list proves two things: the copy showed its one box, and the start before it
        // showed none.
        QCOMPARE(boxes.texts(), QStringList{"Success: Tunnel URL copied to clipboard"});
    }

    // Start stays disabled while sharing runs, and a start that comes anyway changes nothing.
    void no_second_start_while_sharing() {
        AnsweredBoxes boxes;
        press_start();
        QVERIFY(sharing_shown());
        const auto server = window_->server_thread;
        // Editing the folder normally re-applies the rule that enables Start. While sharing runs
        // that must not happen, neither for typed text here nor for text set from code below.
        QTest::keyClicks(window_->dir_input, "/x");
        QVERIFY(!window_->start_button->isEnabled());
        window_->dir_input->setText(path_text(work_.root()));
        QVERIFY(!window_->start_button->isEnabled());
        // Called directly, since a click on the disabled button would not get this far. The same
        // server thread and a run count of 1 show that the call had no effect.
        window_->start_server_and_tunnel();
        QCOMPARE(window_->server_thread, server);
        QCOMPARE(fake_->runs(), 1);
        QVERIFY(boxes.shown.empty());
    }

    void stop_leaves_nothing_running() {
        AnsweredBoxes boxes;
        press_start();
        QVERIFY(sharing_shown());
        // The port, the forwarded port and the process id are noted while sharing runs, to be
        // checked once it has ended.
        const int port = fake_->local_port();
        const auto forwarded = fake_->port();
        QVERIFY(forwarded);
        QCOMPARE(fake_->pids().size(), std::size_t{1});
        const long child = fake_->pids().front();

        const LogTail tail(log_);
        QTest::mouseClick(window_->stop_button, Qt::LeftButton);
        QCOMPARE(form_state(*window_), QString("start on, stop off, copy off, link ''"));
        // Checked without waiting: when the click returns, both threads must already have ended,
        // not just been asked to.
        QVERIFY(!window_->server_thread->isRunning());
        QVERIFY(!window_->cloudflared_thread->isRunning());
        // Polls instead of checking once, because the process may take a moment to disappear after
        // the stop has returned.
        QTRY_VERIFY(process_gone(child));
        QVERIFY(!accepts_connections(*forwarded));
        QVERIFY(server_can_listen(port));
        const QStringList records = tail.records();
        const auto server_stop = records.indexOf("INFO - System sleep prevention deactivated");
        const auto tunnel_stop = records.indexOf("INFO - Stopping Cloudflared tunnel");
        // The server has to stop before the tunnel. A missing record has index -1: the first
        // condition catches a missing server record, and the second fails if the tunnel's is
        // missing.
        QVERIFY2(server_stop >= 0 && server_stop < tunnel_stop, qPrintable(records.join('\n')));

        // Stopped threads stay held; a further stop finds them ended and changes nothing.
        window_->stop_server_and_tunnel();
        QCOMPARE(form_state(*window_), QString("start on, stop off, copy off, link ''"));
        QVERIFY(boxes.shown.empty());
    }

    // The next start replaces the ended threads with new ones and shares again.
    void start_again_after_stop() {
        press_start();
        QVERIFY(sharing_shown());
        const auto first_server = window_->server_thread;
        window_->stop_button->click();
        window_->dir_input->clear();
        QTest::keyClicks(window_->dir_input, path_text(shared_.root()));
        window_->start_button->click();
        // The stop emptied the link field, so the address seen here must have come from the second
        // run.
        QVERIFY(sharing_shown());
        QVERIFY(window_->server_thread != first_server);
        QCOMPARE(fake_->runs(), 2);
        // The port is asked for again, since the new server need not get the same one as the
        // first.
        const auto answer = RawClient::exchange(static_cast<unsigned short>(fake_->local_port()),
                                                request("GET", "/hello.txt"));
        QCOMPARE(answer.body, HELLO);
    }

    // An address that the supervisor sent just before a stop must not show after it.
    void address_queued_before_the_stop_is_dropped() {
        const LogTail tail(log_);
        press_start();
        // The address has been found by now, but the event loop has not run, so its signal is
        // still waiting for the window. sharing_shown() would be no use here because it would
        // deliver the signal.
        QVERIFY(log_gains_without_events(tail, "Found tunnel URL: " + address()));
        window_->stop_server_and_tunnel();
        // Runs the event loop after the stop, so the stale signal is delivered now. The form must
        // stay as the stop left it.
        QTest::qWait(200);
        QCOMPARE(form_state(*window_), QString("start on, stop off, copy off, link ''"));
    }

    void worker_error_text_is_shown_as_emitted() {
        press_start();
        QVERIFY(sharing_shown());
        const LogTail tail(log_);
        AnsweredBoxes boxes;
        const QString text = "Error stopping Cloudflare tunnel: it's stuck";
        // Qt signals are public member functions, so the test can emit them itself. It does so
        // from the window's own thread and reads the boxes without running the event loop, so they
        // must appear during the emit.
        Q_EMIT window_->cloudflared_thread->error_signal(text);
        Q_EMIT window_->server_thread->error_signal("server text");
        QCOMPARE(boxes.texts(), QStringList({"Error: " + text, "Error: server text"}));
        QCOMPARE(tail.records(), QStringList({"ERROR - UNKNOWN_ERROR: " + text,
                                              "ERROR - UNKNOWN_ERROR: server text"}));
    }

    // A window dropped while it shares still ends its threads and the child.
    void window_dropped_while_sharing() {
        press_start();
        QVERIFY(sharing_shown());
        const int port = fake_->local_port();
        const long child = fake_->pids().front();
        // Destroys the window without a stop beforehand. The reset in cleanup() then finds an
        // empty pointer and does nothing.
        window_.reset();
        QTRY_VERIFY(process_gone(child));
        QVERIFY(server_can_listen(port));
    }

    // The failure paths of the process end the child and release the wake lock.
    void emergency_cleanup_ends_sharing() {
        press_start();
        QVERIFY(sharing_shown());
        const int port = fake_->local_port();
        const long child = fake_->pids().front();
        const LogTail tail(log_);
        EmergencyCleanup::run_all();
        // Checked once and without polling, unlike after an ordinary stop: the child has to be
        // gone by the time run_all() returns.
        QVERIFY(process_gone(child));
        QVERIFY(server_can_listen(port));
        QVERIFY(tail.records().contains("INFO - System sleep prevention deactivated"));
        // An ordinary stop must still work after the emergency one and bring the form back,
        // although the child has already ended.
        window_->stop_button->click();
        QCOMPARE(form_state(*window_), QString("start on, stop off, copy off, link ''"));
    }

    void visitor_through_the_tunnel_data() {
        QTest::addColumn<QByteArray>("target");
        QTest::addColumn<QByteArray>("credentials");  // an Authorization line, or none
        QTest::addColumn<QByteArray>("range");        // a Range line, or none
        QTest::addColumn<int>("code");
        QTest::addColumn<QByteArray>("body");  // compared when not empty
        const QByteArray right = QByteArray::fromStdString(basic("ann", "s3cret pw"));
        const QByteArray hello = QByteArray::fromStdString(HELLO);
        const QByteArray refused = "Authentication required";
        QTest::newRow("file, no credentials")
            << QByteArray("/hello.txt") << QByteArray() << QByteArray() << 401 << refused;
        // The password sent is the beginning of the right one, up to its blank. Comparing a
        // prefix, or cutting the password at the blank, would let this row in.
        QTest::newRow("file, wrong password")
            << QByteArray("/hello.txt") << QByteArray::fromStdString(basic("ann", "s3cret"))
            << QByteArray() << 401 << refused;
        QTest::newRow("file, wrong user")
            << QByteArray("/hello.txt") << QByteArray::fromStdString(basic("bob", "s3cret pw"))
            << QByteArray() << 401 << refused;
        QTest::newRow("file") << QByteArray("/hello.txt") << right << QByteArray() << 200 << hello;
        // Both ends of a byte range are inclusive, so 6-9 asks for 4 bytes, which mid(6, 4) takes
        // from the text: "from".
        QTest::newRow("range") << QByteArray("/hello.txt") << right
                               << QByteArray("Range: bytes=6-9") << 206 << hello.mid(6, 4);
        QTest::newRow("file below a folder")
            << QByteArray("/sub/inner.txt") << right << QByteArray() << 200 << QByteArray("inner");
        QTest::newRow("listing, no credentials")
            << QByteArray("/") << QByteArray() << QByteArray() << 401 << refused;
        // The archive address must be refused like a file, with the same body and no part of the
        // archive sent.
        QTest::newRow("archive, no credentials")
            << QByteArray("/download") << QByteArray() << QByteArray() << 401 << refused;
        // Right credentials are sent, so the redirect is what the folder rule answers and not the
        // gate. The empty body here means that the body is not compared.
        QTest::newRow("folder without its slash")
            << QByteArray("/sub") << right << QByteArray() << 301 << QByteArray();
    }

    // The whole path as a user takes it: type the form, tick "Use Authentication", start, then
    // visit through the forwarded port with the tunnel's Host header.
    void visitor_through_the_tunnel() {
        QFETCH(QByteArray, target);
        QFETCH(QByteArray, credentials);
        QFETCH(QByteArray, range);
        QFETCH(int, code);
        QFETCH(QByteArray, body);
        AnsweredBoxes boxes;
        press_start("ann", "s3cret pw");
        QVERIFY(sharing_shown());
        const auto forwarded = fake_->port();
        QVERIFY(forwarded);
        std::vector<std::string> lines{host_line()};
        for (const auto& line : {credentials, range}) {
            // An empty column adds no header line at all. An empty line in the request would end
            // the headers early.
            if (!line.isEmpty()) {
                lines.push_back(line.toStdString());
            }
        }
        const auto answer = RawClient::exchange(static_cast<unsigned short>(*forwarded),
                                                request("GET", target.toStdString(), lines));
        QCOMPARE(answer.code, code);
        if (!body.isEmpty()) {
            QCOMPARE(QByteArray::fromStdString(answer.body), body);
        }
        // Browsers ask for a user name and password when a 401 carries this header, so a refusal
        // without it would leave a visitor with no way in.
        if (code == 401) {
            QVERIFY(answer.header("WWW-Authenticate"));
            QCOMPARE(*answer.header("WWW-Authenticate"),
                     std::string("Basic realm=\"Secure File Server\""));
        }
        if (code == 206) {
            QVERIFY(answer.header("Content-Range"));
            QCOMPARE(*answer.header("Content-Range"), "bytes 6-9/" + std::to_string(HELLO.size()));
        }
        QVERIFY(boxes.shown.empty());
    }

    void listing_and_archive_through_the_tunnel_data() {
        QTest::addColumn<QByteArray>("target");
        QTest::addColumn<QByteArray>("content");  // what the body holds
        QTest::newRow("listing page") << QByteArray("/") << QByteArray("hello.txt");
        // These four bytes open a file entry in a ZIP archive, so finding them shows that an
        // archive with at least one entry came back.
        QTest::newRow("archive") << QByteArray("/download") << QByteArray("PK\x03\x04");
    }

    // The listing page and the archive behind the same gate. Builds whose server still lacks
    // them say so in the error box; the test then skips instead of passing.
    void listing_and_archive_through_the_tunnel() {
        QFETCH(QByteArray, target);
        QFETCH(QByteArray, content);
        AnsweredBoxes boxes;
        press_start("ann", "s3cret pw");
        QVERIFY(sharing_shown());
        const auto forwarded = static_cast<unsigned short>(*fake_->port());
        const std::vector<std::string> lines{host_line(), basic("ann", "s3cret pw")};
        const auto answer =
            RawClient::exchange(forwarded, request("GET", target.toStdString(), lines));
        QTest::qWait(100);  // a failure's box arrives through the hand-over
        // Both conditions must hold for a skip: no status code and the box with that text. A
        // missing answer for another reason goes on to the comparison below and fails there.
        if (answer.code == 0 && boxes.texts().join('\n').contains("not available in this build")) {
            QSKIP(qPrintable("not in this build yet: " + boxes.texts().join('\n')));
        }
        QCOMPARE(answer.code, 200);
        QVERIFY(QByteArray::fromStdString(answer.body).contains(content));
        QVERIFY(boxes.shown.empty());
    }
};

QTEST_MAIN(SharingTest)
#include "test_sharing.moc"
