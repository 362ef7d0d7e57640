// Sharing through the window while the tunnel client misbehaves, then Stop or Quit in the middle
// of everything. The fake client crashes (killed by a signal) mid-share, hangs (silent and deaf
// to SIGTERM), floods its output, or dies at every launch so that the supervisor is between
// attempts. Meanwhile visitors download from the local server, and their bytes must be the
// file's. Then, with many downloads and an archive in flight and bad requests among them, Stop
// or Quit must return within the bound the stop paths add up to, leave no child process, no
// listener, no temporary archive once the visitors are gone, and no box on the host's screen.
#include "LoadSupport.h"
#include "app/AppTestSupport.h"
#include "build_config.h"
#include "fixtures/FakeCloudflared.h"
#include "server/ServerThread.h"
#include "support/LogCapture.h"
#include "support/TempTree.h"
#include "tunnel/CloudflaredThread.h"

#include <QAction>
#include <QElapsedTimer>
#include <QMenu>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QtTest>

#include <filesystem>
#include <fstream>
#include <memory>

using namespace pelquin;
using namespace pelquin::test;
namespace fs = std::filesystem;

namespace {

constexpr std::size_t BIG_SIZE = 32u << 20;
constexpr int CHECKED_DOWNLOADS = 6;
constexpr int DOWNLOADS_IN_FLIGHT = 20;
// The server's shutdown (one 0.5 s slice), the tunnel's stop (5 s until the kill, then the
// reaping), and the supervisor's end (the rest of a 5 s pause between attempts) add up to
// about 11 s; twice that leaves room for a loaded machine.
constexpr qint64 STOP_BOUND_MS = 22000;

enum class Fault {
    None,             // the script alone misbehaves
    CrashMidShare,    // told to die once visitors are downloading
    FloodMidShare,    // told to flood once visitors are downloading
    DiesAtEveryStart  // no address ever; the supervisor retries
};

QString address() {
    return "https://quick-tunnel." + QString::fromUtf8(build::QUICK_TUNNEL_DOMAIN);
}

QString path_text(const fs::path& path) {
    return QString::fromStdString(path.string());
}

// Gone, or ended and waiting to be reaped.
bool process_ended(long pid) {
    if (process_gone(pid)) {
        return true;
    }
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const auto close = text.rfind(')');
    return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z';
}

QAction* quit_entry(const MainApplication& window) {
    for (QAction* action : window.tray_icon->contextMenu()->actions()) {
        if (action->text() == "Quit") {
            return action;
        }
    }
    return nullptr;
}

bool records_contain(const LogTail& tail, const QString& text) {
    return count_containing(tail.records(), text) > 0;
}

}  // namespace

Q_DECLARE_METATYPE(Fault)

class ChaosTest : public QObject {
    Q_OBJECT

    TempTree home_;
    TempTree work_;
    TempTree temp_;  // the system temporary folder of this process
    TempTree shared_;
    fs::path log_;
    std::string big_;
    std::unique_ptr<FakeCloudflared> fake_;
    std::unique_ptr<TestWindow> window_;

    // Downloads of the big file, whole and in ranges, compared byte for byte, on threads of
    // their own while the window goes on handling its events.
    void download_and_compare(unsigned short port, Failures& failures) {
        std::atomic<bool> done{false};
        std::thread visitors([&] {
            run_parallel(
                CHECKED_DOWNLOADS, CHECKED_DOWNLOADS,
                [&](int i) {
                    const std::uint64_t start = i < 2 ? 0 : (static_cast<std::uint64_t>(i) << 22);
                    const std::uint64_t length = i < 2 ? BIG_SIZE : (4u << 20);
                    const std::vector<std::string> range =
                        i < 2 ? std::vector<std::string>{}
                              : std::vector<std::string>{"Range: bytes=" + std::to_string(start) +
                                                         "-" + std::to_string(start + length - 1)};
                    const RawResponse answer =
                        RawClient::exchange(port, request("GET", "/big.bin", range));
                    if (answer.code != (i < 2 ? 200 : 206) ||
                        answer.body != std::string_view(big_).substr(start, length)) {
                        throw std::runtime_error(answer.status_line + ", " +
                                                 std::to_string(answer.body.size()) +
                                                 " bytes, not the file's");
                    }
                },
                failures);
            done = true;
        });
        const bool finished = QTest::qWaitFor([&] { return done.load(); }, 120000);
        visitors.join();
        if (!finished) {
            failures.add("the checked downloads did not end");
        }
    }

    // Visitors whose transfers are under way when sharing stops: downloads that have their head
    // and read no further, an archive being built or sent, and some bad requests besides.
    void visitors_in_flight(unsigned short port, std::vector<std::unique_ptr<SlowClient>>& held) {
        const LogTail tail(log_);
        auto archive = std::make_unique<SlowClient>(port, 16384);
        archive->send(request("GET", "/download"));
        held.push_back(std::move(archive));
        for (int i = 0; i < DOWNLOADS_IN_FLIGHT; ++i) {
            auto client = std::make_unique<SlowClient>(port, 16384);
            client->send(request(
                "GET", "/big.bin",
                i % 2 ? std::vector<std::string>{"Range: bytes=" + std::to_string(i << 20) + "-"}
                      : std::vector<std::string>{}));
            const RawResponse head = client->read_head();
            QCOMPARE(head.code, i % 2 ? 206 : 200);
            held.push_back(std::move(client));
        }
        const std::vector<std::string> bad = {
            "GARBAGE\r\n\r\n",
            request("GET", "/big.bin", {"Range: bytes=zz-"}),
            request("GET", "/", {"Authorization: Basic !!!"}),
            request("GET", "/../../etc/passwd"),
            request("GET", "/", {"Host: elsewhere.example"}),
        };
        for (const std::string& text : bad) {
            const RawResponse answer = RawClient::exchange(port, text);
            QVERIFY2(answer.code >= 400 || answer.code == 200,
                     qPrintable(answer.status_line.c_str()));
        }
        // A visitor who resets in the middle of a download.
        SlowClient leaving(port, 16384);
        leaving.send(request("GET", "/big.bin"));
        QCOMPARE(leaving.read_head().code, 200);
        leaving.close(true);
        QVERIFY(
            QTest::qWaitFor([&] { return records_contain(tail, "Serving zip for path"); }, 10000));
    }

    // Stop or Quit as the user gives it; how long it took.
    qint64 stop_sharing(bool quit) {
        QElapsedTimer timer;
        qint64 elapsed = -1;
        if (!quit) {
            timer.start();
            QTest::mouseClick(window_->stop_button, Qt::LeftButton);
            return timer.elapsed();
        }
        QTimer::singleShot(0, [&] {
            timer.start();
            quit_entry(*window_)->trigger();
            elapsed = timer.elapsed();
        });
        // A loop that nothing ends would hang the suite; 77 tells that apart from a real result.
        QTimer::singleShot(60000, [] { QCoreApplication::exit(77); });
        const int result = QCoreApplication::exec();
        return result == 0 ? elapsed : -1;
    }

private Q_SLOTS:
    void initTestCase() {
        qputenv("TMPDIR", QByteArray::fromStdString(temp_.root().string()));
        log_ = log_below_home(home_.root());
        const fs::path source = qEnvironmentVariable("PELQUIN_TEST_SOURCE_DIR").toStdString();
        fs::copy_file(source / "icon.ico", work_.root() / "icon.ico");
        big_ = random_bytes(BIG_SIZE, 77);
        shared_.write("big.bin", big_);
        shared_.write("small.txt", "small\n");
        // As the product runs: only "Quit" ends the loop.
        QApplication::setQuitOnLastWindowClosed(false);
    }

    void init() { QVERIFY(QDir::setCurrent(path_text(work_.root()))); }

    void cleanup() {
        window_.reset();
        fake_.reset();
    }

    void stop_while_the_tunnel_misbehaves_data() {
        QTest::addColumn<QString>("script");
        QTest::addColumn<Fault>("fault");
        QTest::addColumn<bool>("quit");
        const QString crash = "banner\nawait crash\ndie 9\n";
        const QString hang = "ignore-term\nbanner\nhang\n";
        const QString flood = "banner\nawait flood\nflood 33554432\ntouch flooded\nhang\n";
        const QString flood_first = "flood 1048576\nbanner\nhang\n";
        const QString dies = "die 9\n";
        QTest::newRow("crashed mid-share, Stop") << crash << Fault::CrashMidShare << false;
        QTest::newRow("crashed mid-share, Quit") << crash << Fault::CrashMidShare << true;
        QTest::newRow("hung, Stop") << hang << Fault::None << false;
        QTest::newRow("hung, Quit") << hang << Fault::None << true;
        QTest::newRow("flooding mid-share, Stop") << flood << Fault::FloodMidShare << false;
        QTest::newRow("flooding before the address, Quit") << flood_first << Fault::None << true;
        QTest::newRow("dying at every launch, Stop") << dies << Fault::DiesAtEveryStart << false;
        QTest::newRow("dying at every launch, Quit") << dies << Fault::DiesAtEveryStart << true;
    }

    void stop_while_the_tunnel_misbehaves() {
        QFETCH(QString, script);
        QFETCH(Fault, fault);
        QFETCH(bool, quit);
        fake_ = std::make_unique<FakeCloudflared>(script.toStdString());
        window_ = std::make_unique<TestWindow>(fake_->folder());
        AnsweredBoxes boxes;
        const LogTail start_tail(log_);
        QTest::keyClicks(window_->dir_input, path_text(shared_.root()));
        QTest::mouseClick(window_->start_button, Qt::LeftButton);
        const bool addressed = fault != Fault::DiesAtEveryStart;
        if (addressed) {
            QTRY_COMPARE_WITH_TIMEOUT(window_->tunnel_url_input->text(), address(), 60000);
        } else {
            QVERIFY(QTest::qWaitFor(
                [&] { return records_contain(start_tail, "Cloudflared error on attempt 1"); },
                20000));
        }
        const auto port = static_cast<unsigned short>(fake_->local_port());
        QVERIFY(port >= 8000 && port < 9000);

        // The fault comes while visitors download; they get the file's bytes all the same.
        if (fault == Fault::CrashMidShare || fault == Fault::FloodMidShare) {
            fake_->touch(fault == Fault::CrashMidShare ? "crash" : "flood");
        }
        Failures failures;
        download_and_compare(port, failures);
        QVERIFY2(failures.count() == 0, qPrintable(failures.texts().join('\n')));
        if (fault == Fault::CrashMidShare) {
            QTRY_VERIFY(process_ended(fake_->pids().front()));
        }
        // The child blocks on a full pipe unless both of its streams are drained.
        if (fault == Fault::FloodMidShare) {
            QTRY_VERIFY_WITH_TIMEOUT(fs::exists(fake_->folder() / "flooded"), 60000);
        }
        // Before an address the copy button keeps the state it had, enabled in a new window.
        QCOMPARE(form_state(*window_),
                 "start off, stop on, copy on, link '" + (addressed ? address() : QString()) + "'");

        std::vector<std::unique_ptr<SlowClient>> held;
        visitors_in_flight(port, held);
        if (QTest::currentTestFailed()) {
            return;
        }
        const qint64 elapsed = stop_sharing(quit);
        qInfo("stopped in %lld ms", static_cast<long long>(elapsed));
        QVERIFY2(elapsed >= 0 && elapsed < STOP_BOUND_MS,
                 qPrintable(QString::number(elapsed) + " ms"));
        QCOMPARE(form_state(*window_), QString("start on, stop off, copy off, link ''"));
        QVERIFY(!window_->server_thread->isRunning());
        QVERIFY(!window_->cloudflared_thread->isRunning());
        for (const long pid : fake_->pids()) {
            QVERIFY2(process_gone(pid), qPrintable(QString::number(pid)));
        }
        QVERIFY(server_can_listen(port));
        QVERIFY(!accepts_connections(port));

        // The visitors go; what they left behind goes with them.
        held.clear();
        QTRY_COMPARE_WITH_TIMEOUT(temporary_archives(temp_.root()), std::size_t{0}, 30000);
        QTest::qWait(200);  // a failure's box arrives through the hand-over
        QVERIFY2(boxes.shown.empty(), qPrintable(boxes.texts().join('\n')));
    }
};

QTEST_MAIN(ChaosTest)
#include "test_chaos.moc"
