/*
 * Runs the real executable and a start-up probe as child processes and checks their exit code,
 * their output and the log they leave. Run supplies a fresh home and working folder, starts the
 * program offscreen, waits for it and returns an Outcome; the log is read through a LogTail made
 * before the program starts. Arguments and environment variables steer the probe, which prints a
 * line for a message box and for its clean-up, so the failure cases compare printed lines and log
 * records with expected lists. One case starts the product without waiting for its end, since a
 * successful start stays in the event loop.
 */
#include "build_config.h"
#include "fixtures/FakeCloudflared.h"
#include "support/LogCapture.h"
#include "support/TempTree.h"

#include <QProcess>
#include <QtTest>

#include <cerrno>
#include <csignal>
#include <filesystem>
#include <map>

namespace fs = std::filesystem;
using pelquin::test::LogTail;
using pelquin::test::TempTree;

namespace {

// Compared in full, both in the box line and in the log records, so a change of the wording in the
// program must be repeated here.
const QString STARTUP_MESSAGE =
    "The application encountered an error during startup. Please restart the application. If the "
    "problem persists, contact support.";

// What a finished run left. The exit code is -1 when the program had to be killed after the time
// limit and -2 when it crashed; otherwise it is the program's own.
struct Outcome {
    int exit_code = -1;
    // Standard output as lines, without the empty ones.
    QStringList out;
    QString err;
};

// A run of a program with its own home and working folder, offscreen.
class Run {
public:
    Run() : log_(pelquin::test::log_file_below(home_.root())), tail_(log_) {}

    const TempTree& home() const { return home_; }
    const TempTree& work() const { return work_; }
    QStringList log() const { return tail_.records(); }
    bool log_exists() const { return fs::exists(log_); }
    // Takes effect for programs started afterwards. It changes the object, so a case that uses it
    // cannot declare its Run const.
    void set_env(const QString& name, const QString& value) { extra_env_[name] = value; }

    // Only starts the program; the caller owns the process and has to wait for it or kill it.
    void start(QProcess& process, const QString& program, const QStringList& args,
               const fs::path& home) const {
        auto env = QProcessEnvironment::systemEnvironment();
        env.insert("QT_QPA_PLATFORM", "offscreen");
        env.insert("HOME", QString::fromStdString(home.string()));
        // Applied last, so a case can also replace the values set above.
        for (const auto& [name, value] : extra_env_) {
            env.insert(name, value);
        }
        process.setProcessEnvironment(env);
        process.setWorkingDirectory(QString::fromStdString(work_.root().string()));
        process.start(program, args);
    }

    Outcome run(const QString& program, const QStringList& args = {}) const {
        return run_with_home(program, args, home_.root());
    }

    // The home is a parameter of its own because one case passes a path that is not a folder. The
    // log is still looked for below home_, whatever is given here.
    Outcome run_with_home(const QString& program, const QStringList& args,
                          const fs::path& home) const {
        QProcess process;
        start(process, program, args, home);
        Outcome outcome;
        // A window that opened would keep the loop running and the process alive.
        if (!process.waitForFinished(60000)) {
            // The result keeps exit code -1 and an empty output, which matches none of the
            // expected results, so a hanging program fails the case instead of blocking the test.
            process.kill();
            process.waitForFinished();
            return outcome;
        }
        // After a crash the exit code has no meaning, and the -2 keeps it from passing for an
        // expected one.
        outcome.exit_code = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -2;
        outcome.out = QString::fromUtf8(process.readAllStandardOutput()).split('\n');
        // The line break at the end leaves an empty last piece: "cleanup\n" splits into "cleanup"
        // and "", and only the first is kept.
        outcome.out.removeAll(QString());
        outcome.err = QString::fromUtf8(process.readAllStandardError());
        return outcome;
    }

private:
    // The order of these members matters: they are initialised from top to bottom, the log path is
    // derived from the home folder, and the tail is made from the log path.
    TempTree home_;
    TempTree work_;
    fs::path log_;
    LogTail tail_;  // made before the log exists: reads it whole
    std::map<QString, QString> extra_env_;
};

}  // namespace

class StartupTest : public QObject {
    Q_OBJECT

    // Runs the probe with the row's arguments: it ends with 1, prints the row's boxes and leaves
    // the row's log.
    void probe_ends_with_1() {
        // QFETCH reads the current row of the calling test, so the data function of that test must
        // have columns with these names and types. This helper stays outside the slots, since
        // QtTest would run it as a case of its own there.
        QFETCH(QStringList, args);
        QFETCH(QStringList, out);
        QFETCH(QStringList, log);
        const Run run;
        const Outcome outcome = run.run(PELQUIN_STARTUP_PROBE, args);
        QCOMPARE(outcome.exit_code, 1);
        QCOMPARE(outcome.out, out);
        // The whole log is compared, so an additional record fails the case as much as a missing
        // one.
        QCOMPARE(run.log(), log);
    }

private Q_SLOTS:
    void log_that_cannot_be_set_up_data() {
        QTest::addColumn<QString>("program");
        QTest::newRow("pelquin") << PELQUIN_BINARY;
        QTest::newRow("start-up probe") << PELQUIN_STARTUP_PROBE;
    }

    // The home folder is a plain file, so the log folder cannot be made below it.
    void log_that_cannot_be_set_up() {
        QFETCH(QString, program);
        const Run run;
        const fs::path home = run.home().write("home", "not a folder");
        // With "quit" the probe ends with 0 in a normal run, so the 1 expected below comes from
        // the failed log set-up.
        const Outcome outcome = run.run_with_home(program, {"quit"}, home);
        QCOMPARE(outcome.exit_code, 1);
        // The error text must name the path, as there is no log in which to look for the cause.
        QVERIFY2(outcome.err.contains(QString::fromStdString(home.string())),
                 qPrintable(outcome.err));
        QCOMPARE(outcome.out, QStringList());  // no box, nothing shown
        // Nothing may be created next to the plain file either.
        QVERIFY(!fs::exists(run.home().root() / "Library"));
    }

    // Both rows expect the same result: a missing icon is neither an error nor worth a log record.
    void normal_run_data() {
        QTest::addColumn<bool>("with_icon");
        QTest::newRow("icon.ico in the working folder") << true;
        QTest::newRow("no icon.ico") << false;
    }

    void normal_run() {
        QFETCH(bool, with_icon);
        const Run run;
        if (with_icon) {
            fs::copy_file(PELQUIN_ICON, run.work().root() / "icon.ico");
        }
        const Outcome outcome = run.run(PELQUIN_STARTUP_PROBE, {"quit"});
        QCOMPARE(outcome.exit_code, 0);
        // The only line is that of the clean-up, so no box was asked for.
        QCOMPARE(outcome.out, QStringList{"cleanup"});
        QCOMPARE(run.log(), QStringList({"INFO - Starting pelquin application",
                                         "INFO - Application closed with exit code: 0"}));
    }

    // Only "Quit" ends the loop: closing the last window does not.
    void closing_the_window_does_not_end_the_program() {
        const Run run;
        const Outcome outcome = run.run(PELQUIN_STARTUP_PROBE, {"close-window"});
        // The 3 differs from the 0 of "quit" and from the 1 of the failure paths, so neither can
        // be mistaken for this end.
        QCOMPARE(outcome.exit_code, 3);
        QCOMPARE(run.log().last(), QString("INFO - Application closed with exit code: 3"));
    }

    // A box line holds the title, the text, the icon and the parent, separated by bars. The parent
    // is "none" as long as no window has been built and "window" afterwards.
    void failure_in_main_data() {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<QStringList>("out");
        QTest::addColumn<QStringList>("log");
        const QString built = "window construction failed";
        QTest::newRow("thrown while the window is built")
            << QStringList{"throw-building"}
            << QStringList{"box|Critical Error|" + STARTUP_MESSAGE + "|critical|none", "cleanup"}
            << QStringList{"INFO - Starting pelquin application",
                           "ERROR - Unhandled exception in main: " + built,
                           "std::runtime_error: " + built, "CRITICAL - " + STARTUP_MESSAGE};
        // With a window in place the box has another title, and the failure is logged once more
        // under its error code.
        QTest::newRow("thrown after the window exists")
            << QStringList{"throw-showing"}
            << QStringList{"box|Error|" + STARTUP_MESSAGE + "|critical|window", "cleanup"}
            << QStringList{"INFO - Starting pelquin application",
                           "ERROR - Unhandled exception in main: show failed",
                           "std::runtime_error: show failed", "CRITICAL - " + STARTUP_MESSAGE,
                           "ERROR - APPLICATION_STARTUP_ERROR: " + STARTUP_MESSAGE};
        // The box line is printed although showing it fails. The second failure only adds a log
        // record: the exit code stays 1 and the clean-up still runs.
        QTest::newRow("the box cannot be shown")
            << QStringList{"throw-building", "boxes-fail"}
            << QStringList{"box|Critical Error|" + STARTUP_MESSAGE + "|critical|none", "cleanup"}
            << QStringList{"INFO - Starting pelquin application",
                           "ERROR - Unhandled exception in main: " + built,
                           "std::runtime_error: " + built, "CRITICAL - " + STARTUP_MESSAGE,
                           "CRITICAL - Failed to show error dialog: no screen for boxes"};
    }

    void failure_in_main() { probe_ends_with_1(); }

    void exception_hook_data() {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<QStringList>("out");
        QTest::addColumn<QStringList>("log");
        const QString box = "box|Unexpected Error|";
        QTest::newRow("text of the exception")
            << QStringList{"slot-throws"}
            << QStringList{box + "slot broke|critical|none", "cleanup"}
            << QStringList{"INFO - Starting pelquin application",
                           "ERROR - Unhandled exception:", "std::runtime_error: slot broke"};
        // The box falls back to a general sentence, while the log keeps the type name followed by
        // an empty text.
        QTest::newRow("exception without a text")
            << QStringList{"slot-throws-empty"}
            << QStringList{box + "An unexpected error occurred.|critical|none", "cleanup"}
            << QStringList{"INFO - Starting pelquin application",
                           "ERROR - Unhandled exception:", "std::runtime_error: "};
        QTest::newRow("the box cannot be shown")
            << QStringList{"slot-throws", "boxes-fail"}
            << QStringList{box + "slot broke|critical|none", "cleanup"}
            << QStringList{"INFO - Starting pelquin application",
                           "ERROR - Unhandled exception:", "std::runtime_error: slot broke",
                           "CRITICAL - Failed to show error message box"};
        // Unlike the slot cases this one is logged as critical, and the clean-up line is the only
        // output.
        QTest::newRow("worker thread: logged, no box")
            << QStringList{"worker-throws"} << QStringList{"cleanup"}
            << QStringList{"INFO - Starting pelquin application",
                           "CRITICAL - Unhandled exception in a worker thread:",
                           "std::runtime_error: worker broke"};
    }

    // The event loop is never returned to, so the exit-code line of a normal end is missing.
    void exception_hook() { probe_ends_with_1(); }

    void failure_while_sharing_data() {
        QTest::addColumn<QString>("mode");
        QTest::addColumn<QStringList>("boxes");
        QTest::newRow("unguarded slot")
            << "share-then-slot-throws"
            << QStringList{"box|Unexpected Error|sharing broke|critical|none"};
        QTest::newRow("worker thread") << "share-then-worker-throws" << QStringList();
    }

    // The failure paths end the process with 1, but first the tunnel client and the wake lock.
    void failure_while_sharing() {
        QFETCH(QString, mode);
        QFETCH(QStringList, boxes);
        Run run;
        const pelquin::test::FakeCloudflared fake("forward\n");
        const fs::path shared = run.work().mkdir("shared");
        // Points the probe to the folder of the fake client, so that no real tunnel is opened.
        run.set_env("PELQUIN_PROBE_RESOURCES", QString::fromStdString(fake.folder().string()));
        run.set_env("PELQUIN_PROBE_SHARE", QString::fromStdString(shared.string()));
        const Outcome outcome = run.run(PELQUIN_STARTUP_PROBE, {mode});
        const auto pids = fake.pids();
        bool child_gone = true;
        for (const long pid : pids) {
            // Signal 0 sends nothing and only asks whether the process exists. ESRCH alone means
            // that it has gone; any other error counts as alive. Survivors are killed here, before
            // the first check, because a failed check leaves the function at once.
            if (::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH) {
                child_gone = false;
                ::kill(static_cast<pid_t>(pid), SIGKILL);
            }
        }
        QVERIFY(child_gone);
        QCOMPARE(outcome.exit_code, 1);
        // The order counts: the address is printed first, then a box if the row has one, then the
        // clean-up.
        QCOMPARE(outcome.out, QStringList{"shared https://quick-tunnel." +
                                          QString(pelquin::build::QUICK_TUNNEL_DOMAIN)} +
                                  boxes + QStringList{"cleanup"});
        // Exactly one client was started. Without this check an empty list would let the loop
        // above pass with nothing examined.
        QCOMPARE(pids.size(), std::size_t{1});
        const QStringList log = run.log();
        const auto released = log.indexOf("INFO - System sleep prevention deactivated");
        const auto stopped = log.indexOf("INFO - Cloudflared tunnel stopped gracefully");
        // indexOf gives -1 for a missing record and 0 for the first one, so both records must be
        // there and come after the first. Their order among themselves is left open.
        QVERIFY2(released > 0 && stopped > 0, qPrintable(log.join('\n')));
        QVERIFY(!log.contains("INFO - Application closed with exit code: 0"));
    }

    void product_starts_and_keeps_running() {
        const Run run;
        fs::copy_file(PELQUIN_ICON, run.work().root() / "icon.ico");
        QProcess process;
        run.start(process, PELQUIN_BINARY, {}, run.home().root());
        QVERIFY(process.waitForStarted());
        // The log file can exist before its first record is written, so both are waited for.
        QTRY_VERIFY_WITH_TIMEOUT(run.log_exists() && !run.log().isEmpty(), 30000);
        // A start that went wrong would have added a record after this one.
        QCOMPARE(run.log(), QStringList{"INFO - Starting pelquin application"});
        QCOMPARE(process.state(), QProcess::Running);
        // Nobody presses "Quit" here, so the process is killed, and no closing record is expected.
        process.kill();
        process.waitForFinished();
    }
};

QTEST_GUILESS_MAIN(StartupTest)
#include "test_startup.moc"
