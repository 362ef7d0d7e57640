// The tray icon, closing and "Quit", in-process: the menu is triggered as the tray host would,
// the balloon is read through its seam, and the event loop runs as in the product.
#include "AppTestSupport.h"
#include "build_config.h"
#include "fixtures/FakeCloudflared.h"
#include "server/ServerThread.h"
#include "support/LogCapture.h"
#include "support/TempTree.h"
#include "tunnel/CloudflaredThread.h"

#include <QAction>
#include <QMenu>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QtTest>

#include <filesystem>
#include <functional>
#include <memory>

using namespace pelquin;
using namespace pelquin::test;
namespace fs = std::filesystem;

namespace {

QString path_text(const fs::path& path) {
    return QString::fromStdString(path.string());
}

// Matches the exact visible text and gives null when nothing fits. The callers trigger the result
// directly, so they may pass only "Show" and "Quit", the two captions that
// tray_icon_from_the_start pins.
QAction* menu_entry(const MainApplication& window, const QString& text) {
    for (QAction* action : window.tray_icon->contextMenu()->actions()) {
        if (action->text() == text) {
            return action;
        }
    }
    return nullptr;
}

// Runs the application's event loop with `action` as its first event; the loop's result.
int run_loop(const std::function<void()>& action) {
    // A zero timer fires only once a loop runs, so the action starts inside exec() even though it
    // is queued before it.
    QTimer::singleShot(0, action);
    // A loop that nothing ends would hang the suite; 77 tells that apart from a real result.
    QTimer::singleShot(30000, [] { QCoreApplication::exit(77); });
    // exec() returns the code given to exit(): 0 for a plain quit, 5 from the closing test, 77
    // from the timeout above.
    return QCoreApplication::exec();
}

}  // namespace

// Each test builds its own window, while the temporary folders and the log path are shared by the
// whole run.
class TrayTest : public QObject {
    Q_OBJECT

    TempTree home_;
    // Holds a copy of icon.ico and serves as the working folder, where the window looks for its
    // icon.
    TempTree work_;
    fs::path log_;

private Q_SLOTS:
    // Qt Test runs this once before the first test, so the log path and the icon are in place
    // before a window exists.
    void initTestCase() {
        log_ = log_below_home(home_.root());
        const fs::path source = qEnvironmentVariable("PELQUIN_TEST_SOURCE_DIR").toStdString();
        fs::copy_file(source / "icon.ico", work_.root() / "icon.ico");
        // As the product runs: only "Quit" ends the loop.
        QApplication::setQuitOnLastWindowClosed(false);
    }

    // Runs before each test. tray_icon_without_icon_file moves the process to another folder and
    // does not go back, so the folder has to be set anew each time.
    void init() { QVERIFY(QDir::setCurrent(path_text(work_.root()))); }

    void tray_icon_from_the_start() {
        const MainApplication window;
        QVERIFY(window.tray_icon);
        // The window is the icon's QObject parent, so the icon is destroyed together with it.
        QCOMPARE(window.tray_icon->parent(), &window);
        QVERIFY(window.tray_icon->isVisible());
        QVERIFY(!window.tray_icon->icon().isNull());
        QVERIFY(window.tray_icon->toolTip().isEmpty());
        QStringList entries;
        for (const QAction* action : window.tray_icon->contextMenu()->actions()) {
            entries << action->text();
        }
        QCOMPARE(entries, QStringList({"Show", "Quit"}));
    }

    void tray_icon_without_icon_file() {
        const TempTree empty;
        // The folder must change before the window is built, because the constructor already sets
        // up the tray icon. Without icon.ico the tray entry still appears, with a null icon and no
        // log record.
        QVERIFY(QDir::setCurrent(path_text(empty.root())));
        const LogTail tail(log_);
        const MainApplication window;
        QVERIFY(window.tray_icon->icon().isNull());
        QVERIFY(window.tray_icon->isVisible());
        QVERIFY(tail.records().isEmpty());
    }

    // Every close hides the window and says so; the loop goes on until something else ends it.
    void closing_hides_and_shows_the_balloon() {
        MainApplication window;
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        const QRect geometry = window.geometry();
        BalloonRecorder balloons;
        // A failed QVERIFY in here returns from the lambda only. The exit(5) timer is then never
        // set, and the loop runs on until it ends with 77, which the comparison below reports.
        const int result = run_loop([&] {
            for (int i = 0; i < 3; ++i) {
                window.close();
                QVERIFY(window.isHidden());
                menu_entry(window, "Show")->trigger();
                QVERIFY(window.isVisible());
            }
            // This close leaves no window visible. If it ended the loop, the result would be 0
            // instead of the 5 that arrives 200 ms later.
            window.close();
            QTimer::singleShot(200, [] { QCoreApplication::exit(5); });
        });
        QCOMPARE(result, 5);
        QVERIFY(window.isHidden());
        // Three rounds of close and "Show", then the last close: 3 + 1 = 4 balloons, so the
        // message is not limited to the first time.
        QCOMPARE(balloons.shown.size(), std::size_t{4});
        for (const auto& balloon : balloons.shown) {
            QCOMPARE(balloon.title, QString("Application Minimized"));
            QCOMPARE(balloon.text, QString("The application is still running in the system tray."));
            QCOMPARE(balloon.icon, QSystemTrayIcon::Information);
            QCOMPARE(balloon.milliseconds, 2000);
        }
        menu_entry(window, "Show")->trigger();
        QVERIFY(window.isVisible());
        // Hiding and showing must bring the window back at the same place and size.
        QCOMPARE(window.geometry(), geometry);
    }

    void show_while_shown_changes_nothing() {
        MainApplication window;
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        const QRect geometry = window.geometry();
        BalloonRecorder balloons;
        menu_entry(window, "Show")->trigger();
        QVERIFY(window.isVisible());
        QCOMPARE(window.geometry(), geometry);
        QVERIFY(balloons.shown.empty());
    }

    void quit_while_idle() {
        MainApplication window;
        window.show();
        AnsweredBoxes boxes;
        QCOMPARE(run_loop([&] { menu_entry(window, "Quit")->trigger(); }), 0);
        QCOMPARE(form_state(window), QString("start on, stop off, copy off, link ''"));
        QVERIFY(boxes.shown.empty());
    }

    // "Quit" stops the server and the tunnel before the loop ends.
    void quit_while_sharing() {
        const TempTree shared;
        shared.write("a.txt", "a");
        const FakeCloudflared fake("forward\n");
        TestWindow window(fake.folder());
        window.show();
        AnsweredBoxes boxes;
        // Typing the folder enables the start button; a click on a disabled button would do
        // nothing.
        QTest::keyClicks(window.dir_input, path_text(shared.root()));
        window.start_button->click();
        const QString address =
            "https://quick-tunnel." + QString::fromUtf8(build::QUICK_TUNNEL_DOMAIN);
        // Waits up to 20 seconds while events are processed, since the address reaches the field
        // from the running tunnel client.
        QTRY_COMPARE_WITH_TIMEOUT(window.tunnel_url_input->text(), address, 20000);
        const long child = fake.pids().front();
        const auto forwarded = fake.port();
        // Checked here because the port is dereferenced after the loop has ended.
        QVERIFY(forwarded);

        bool stopped_before_the_end = false;
        // aboutToQuit is emitted before exec() returns, so the flag records the state at that
        // moment. Checking only after run_loop could not tell a stop before the end from a later
        // one.
        const auto connection = connect(qApp, &QCoreApplication::aboutToQuit, [&] {
            stopped_before_the_end = process_gone(child) && !window.server_thread->isRunning() &&
                                     !window.cloudflared_thread->isRunning();
        });
        QCOMPARE(run_loop([&] { menu_entry(window, "Quit")->trigger(); }), 0);
        // The slot captures local variables by reference and must not outlive this function.
        disconnect(connection);
        QVERIFY(stopped_before_the_end);
        QVERIFY(!accepts_connections(*forwarded));
        QCOMPARE(form_state(window), QString("start on, stop off, copy off, link ''"));
        QVERIFY(boxes.shown.empty());
    }
};

QTEST_MAIN(TrayTest)
#include "test_tray.moc"
