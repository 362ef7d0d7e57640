// The real program on a virtual X display with a system-tray host, driven with xdotool as a user
// drives it: the tunnel client placed beside a copy of the executable, a folder typed, "Start
// Sharing Files" pressed, a download through the tunnel, then "Quit" from the tray menu.
// Skipped when Xvfb, trayer or xdotool is not installed.
#include "build_config.h"
#include "fixtures/FakeCloudflared.h"
#include "support/LogCapture.h"
#include "support/RawClient.h"
#include "support/SystemChecks.h"
#include "support/TempTree.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QtTest>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <filesystem>
#include <memory>
#include <optional>

namespace fs = std::filesystem;
using namespace pelquin::test;

namespace {

// Position and size of a window in pixels; a value that xdotool does not report stays 0.
struct Geometry {
    int x = 0, y = 0, width = 0, height = 0;
};

QString path_text(const fs::path& path) {
    return QString::fromStdString(path.string());
}

// Stops a helper program that the test started, and waits for its end.
void end(QProcess& process) {
    // A process that was never started is in this state too, so the clean-up can call this after a
    // skipped or failed set-up.
    if (process.state() == QProcess::NotRunning) {
        return;
    }
    // A polite request first, which a program can ignore; after five seconds it is killed.
    process.terminate();
    if (!process.waitForFinished(5000)) {
        process.kill();
        process.waitForFinished(5000);
    }
}

}  // namespace

class DesktopTest : public QObject {
    Q_OBJECT

    QString display_;
    QProcess xvfb_;
    QProcess trayer_;

    // Reads display_, so it is only useful once initTestCase has chosen the number. An empty home
    // leaves HOME as the test itself has it.
    QProcessEnvironment environment(const fs::path& home = {}) const {
        auto env = QProcessEnvironment::systemEnvironment();
        env.insert("DISPLAY", display_);
        env.insert("QT_QPA_PLATFORM", "xcb");
        if (!home.empty()) {
            env.insert("HOME", path_text(home));
        }
        return env;
    }

    // Blocks until xdotool ends and returns what it printed. The exit code is not looked at: a
    // failed call usually shows as an empty text, which the waiting callers take as "not there
    // yet" and try again.
    QString xdotool(const QStringList& args) const {
        QProcess process;
        process.setProcessEnvironment(environment());
        process.start("xdotool", args);
        process.waitForFinished(10000);
        return QString::fromUtf8(process.readAllStandardOutput()).trimmed();
    }

    // Parses lines such as "WIDTH=800", which splits into a key and a number. Without any such
    // line, as for a window that has gone, the result is empty.
    std::optional<Geometry> geometry(const QString& window) const {
        const QString shell = xdotool({"getwindowgeometry", "--shell", window});
        Geometry g;
        bool found = false;
        for (const QString& line : shell.split('\n')) {
            const auto parts = line.split('=');
            if (parts.size() != 2) {
                continue;
            }
            const int value = parts[1].toInt();
            // Set for any KEY=value line, also for keys that are not stored below.
            found = true;
            if (parts[0] == "X") {
                g.x = value;
            } else if (parts[0] == "Y") {
                g.y = value;
            } else if (parts[0] == "WIDTH") {
                g.width = value;
            } else if (parts[0] == "HEIGHT") {
                g.height = value;
            }
        }
        return found ? std::optional<Geometry>(g) : std::nullopt;
    }

    // The visible windows of the program whose size the test accepts.
    QString find_window(const std::function<bool(const Geometry&)>& wanted) const {
        // An empty answer still splits into one empty string, hence the check of the id below.
        for (const QString& id :
             xdotool({"search", "--onlyvisible", "--class", "pelquin"}).split('\n')) {
            // A window can close between the search and this query; it is then passed over.
            const auto g = id.isEmpty() ? std::nullopt : geometry(id);
            if (g && wanted(*g)) {
                return id;
            }
        }
        return {};
    }

    // The coordinates count from the window's top left corner, not the screen's. Button 1 is the
    // left one, 3 the right one.
    void click(const QString& window, int x, int y, int button = 1) const {
        xdotool({"mousemove", "--sync", "--window", window, QString::number(x), QString::number(y),
                 "click", QString::number(button)});
    }

private Q_SLOTS:
    void initTestCase() {
        for (const char* tool : {"Xvfb", "trayer", "xdotool"}) {
            if (QStandardPaths::findExecutable(tool).isEmpty()) {
                QSKIP(qPrintable(QString("%1 is not installed").arg(tool)));
            }
        }
        // Starts between 90 and 489 depending on the process id, so that parallel runs seldom
        // begin at the same display: id 12345 gives 90 + 345 = 435. The loop then steps past
        // numbers whose socket or lock file exists.
        int number = 90 + static_cast<int>(QCoreApplication::applicationPid() % 400);
        while (QFile::exists(QString("/tmp/.X11-unix/X%1").arg(number)) ||
               QFile::exists(QString("/tmp/.X%1-lock").arg(number))) {
            ++number;
        }
        display_ = QString(":%1").arg(number);
        xvfb_.start("Xvfb", {display_, "-nolisten", "tcp", "-screen", "0", "1280x800x24"});
        QVERIFY(xvfb_.waitForStarted());
        // A started process does not yet accept clients. The socket shows that the display is
        // there, and trayer needs it at its own start.
        QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(QString("/tmp/.X11-unix/X%1").arg(number)), 10000);
        trayer_.setProcessEnvironment(environment());
        // With the width type "request" the panel is as wide as its icons need, which lets the
        // test see from the width that an icon has arrived.
        trayer_.start("trayer", {"--edge", "top", "--align", "right", "--widthtype", "request",
                                 "--heighttype", "pixel", "--height", "32"});
        QVERIFY(trayer_.waitForStarted());
        QTRY_VERIFY_WITH_TIMEOUT(!xdotool({"search", "--name", "^panel$"}).isEmpty(), 10000);
    }

    void cleanupTestCase() {
        // The tray host is a client of the display, so it ends first.
        end(trayer_);
        end(xvfb_);
    }

    void share_download_and_quit_from_the_tray() {
        const TempTree home;
        const TempTree work;
        const TempTree shared;
        const std::string hello = "hello, visitor\n";
        shared.write("hello.txt", hello);
        fs::copy_file(PELQUIN_ICON, work.root() / "icon.ico");
        // The user places the tunnel client beside the program.
        const FakeCloudflared fake("forward\n");
        fs::copy_file(PELQUIN_BINARY, fake.folder() / "pelquin");
        fs::permissions(fake.folder() / "pelquin", fs::perms::owner_all, fs::perm_options::add);
        const fs::path log = log_file_below(home.root());

        const LogTail tail(log);  // made before the log exists: reads it whole
        QProcess pelquin;
        pelquin.setProcessEnvironment(environment(home.root()));
        pelquin.setWorkingDirectory(path_text(work.root()));
        pelquin.start(path_text(fake.folder() / "pelquin"), QStringList());
        QVERIFY(pelquin.waitForStarted());
        // A failed run must leave neither the program nor its child behind.
        const auto stop_program = qScopeGuard([&] {
            end(pelquin);
            for (const long pid : fake.pids()) {
                ::kill(static_cast<pid_t>(pid), SIGKILL);
            }
        });

        QString window;
        // The macro evaluates the expression again and again, and the assignment inside it keeps
        // the id found last. The width of 800 marks the main window, and the menu search below
        // relies on the same number.
        QTRY_VERIFY_WITH_TIMEOUT(
            !(window = find_window([](const Geometry& g) { return g.width == 800; })).isEmpty(),
            20000);
        const QString panel = xdotool({"search", "--name", "^panel$"});
        // The tray icon is embedded once the panel has grown around it.
        QTRY_VERIFY_WITH_TIMEOUT(geometry(panel) && geometry(panel)->width >= 16, 10000);

        // "Folder to Share:" field, then "Start Sharing Files", as laid out in the window.
        click(window, 460, 211);
        xdotool({"type", "--delay", "5", path_text(shared.root())});
        click(window, 357, 271);
        const QString address =
            "https://quick-tunnel." + QString(pelquin::build::QUICK_TUNNEL_DOMAIN);
        QTRY_VERIFY_WITH_TIMEOUT(tail.records().join('\n').contains("Found tunnel URL: " + address),
                                 20000);
        QTRY_VERIFY_WITH_TIMEOUT(fake.port().has_value(), 10000);
        // The request connects to this port directly; the tunnel's name appears only in the Host
        // header, so no public name has to be resolved.
        const auto forwarded = static_cast<unsigned short>(*fake.port());
        const auto answer = RawClient::exchange(
            forwarded,
            request("GET", "/hello.txt",
                    {"Host: quick-tunnel." + std::string(pelquin::build::QUICK_TUNNEL_DOMAIN)}));
        QCOMPARE(answer.code, 200);
        QCOMPARE(answer.body, hello);
        // Noted while the client runs, to check after "Quit" that this very process has ended.
        const long child = fake.pids().front();

        // The tray menu: "Show", then "Quit".
        const auto tray = *geometry(panel);
        // A right click in the middle of the panel, which the single icon fills.
        click(panel, tray.width / 2, tray.height / 2, 3);
        QString menu;
        // Accepts a window that is not the main one, has room for two rows of 16 pixels and starts
        // below the panel's middle. With a panel at y 0 and 32 high, that means y 16 or lower.
        QTRY_VERIFY_WITH_TIMEOUT(!(menu = find_window([&](const Geometry& g) {
                                       return g.width != 800 && g.height >= 2 * 16 &&
                                              g.y >= tray.y + tray.height / 2;
                                   })).isEmpty(),
                                 10000);
        const auto entries = *geometry(menu);
        // Three quarters down is the middle of the second of two equal rows: in a menu 60 high, y
        // 45 lies in the row from 30 to 60.
        click(menu, entries.width / 2, entries.height * 3 / 4);

        QVERIFY(pelquin.waitForFinished(30000));
        QCOMPARE(pelquin.exitStatus(), QProcess::NormalExit);
        QCOMPARE(pelquin.exitCode(), 0);
        QVERIFY(process_gone(child));
        QCOMPARE(tail.records().last(), QString("INFO - Application closed with exit code: 0"));
        // The file server must have closed its port too, not just lost its tunnel.
        QVERIFY(!accepts_connections(forwarded));
    }
};

// The test process needs no display of its own, which matters because the display is only started
// in initTestCase.
QTEST_GUILESS_MAIN(DesktopTest)
#include "test_desktop.moc"
