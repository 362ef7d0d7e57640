/*
 * Runs CloudflaredThread against a scripted fake program and checks what it emits, logs, launches
 * and leaves running. A test gives a script to FakeCloudflared, attaches a TunnelObserver before
 * starting the supervisor, and can hold the child at an await step until it touches the named
 * marker. Signals from the supervisor's thread reach the observer only when the test's thread
 * handles posted events, so a test waits for run to end, calls deliver, and then compares. Log and
 * boxes are shared by the suite, and a test reads the log from its own mark on.
 */
#include "fixtures/FakeCloudflared.h"
#include "support/LogCapture.h"
#include "tunnel/TunnelObserver.h"

#include <QtTest>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

using namespace pelquin;
using namespace pelquin::test;
using namespace std::chrono_literals;

namespace {

// The expected log and argument texts spell this number out as 8123, so they have to change
// together with it.
constexpr int PORT = 8123;
constexpr int WAIT_MS = 20000;
// Short pauses keep the suite fast; the texts still name the product's 5 seconds.
constexpr auto SHORT_PAUSE = 50ms;

const QString GIVE_UP = "Failed to establish Cloudflare tunnel after maximum retries";

// The "update: " prefix is the tag TunnelObserver puts on update_signal, so the result compares
// directly with entries of events.
QString starting(int n) {
    return QStringLiteral("update: Starting Cloudflare tunnel (attempt %1)").arg(n);
}
// n is the attempt that has just failed: after attempt 1 the text ends in "(attempt 1/5)", and
// attempt 2 starts next. There is no such line for attempt 5, which gives up instead.
QString retrying(int n) {
    return QStringLiteral("update: Retrying in 5 seconds... (attempt %1/5)").arg(n);
}

// A one-connection loopback server that answers a line with "echo: <line>".
class EchoServer {
public:
    // The port is left at zero, so the kernel picks a free one and getsockname reads it back.
    // Listening begins before the thread starts, so a visitor that connects before accept is
    // reached waits in the backlog instead of being refused.
    EchoServer() {
        listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        ::bind(listener_, reinterpret_cast<sockaddr*>(&address), size);
        ::listen(listener_, 4);
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size);
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] {
            const int peer = ::accept(listener_, nullptr, nullptr);
            std::string line;
            char c = 0;
            // Reads one byte at a time up to the newline, which is not stored; a visitor that
            // closes early ends the loop as well, and what came so far is echoed.
            while (::recv(peer, &c, 1, 0) == 1 && c != '\n') {
                line.push_back(c);
            }
            const std::string answer = "echo: " + line + "\n";
            ::send(peer, answer.data(), answer.size(), MSG_NOSIGNAL);
            ::close(peer);
        });
    }
    // On Linux, shutting the listening socket down wakes an accept that is still waiting. It then
    // returns -1, the calls on that descriptor fail, and the thread ends, so the join below
    // returns even when no visitor ever came.
    ~EchoServer() {
        ::shutdown(listener_, SHUT_RDWR);
        thread_.join();
        ::close(listener_);
    }
    int port() const { return port_; }

private:
    int listener_ = -1;
    int port_ = 0;
    std::thread thread_;
};

// Sends the line and collects the answer until the other side closes the connection. A refused
// connection gives an empty string, which the caller's comparison then reports.
std::string visit(int port, const std::string& line) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string answer;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
        ::send(fd, line.data(), line.size(), MSG_NOSIGNAL);
        char buffer[256];
        ssize_t got;
        // recv may hand over the answer in several parts, so parts are appended until it returns 0
        // at the close or -1 on an error.
        while ((got = ::recv(fd, buffer, sizeof buffer, 0)) > 0) {
            answer.append(buffer, static_cast<std::size_t>(got));
        }
    }
    ::close(fd);
    return answer;
}

// Delivery comes last because run may still post signals until wait returns; delivering earlier
// could miss its final events.
void stop_and_wait(CloudflaredThread& thread) {
    thread.stop();
    QVERIFY(thread.wait(WAIT_MS));
    TunnelObserver::deliver();
}

// Goes through the pid of each recorded launch, so a child from an earlier attempt that was left
// running or unreaped is found too, not just the last one.
void verify_all_gone(const FakeCloudflared& fake) {
    for (const long pid : fake.pids()) {
        QVERIFY2(process_gone(pid), qPrintable(QString("process %1 is still there").arg(pid)));
    }
}

}  // namespace

// Tests declare the fake, then the supervisor, then the observer. Destruction runs the other way,
// so the observer's connections are cut first and the fake outlives the supervisor that launches
// it; keep this order in new tests.
class CloudflaredThreadTest : public QObject {
    Q_OBJECT

private:
    // init moves the log mark and clears the boxes before each test and each data row, so nothing
    // recorded for one row is counted in the next.
    SuiteRecorders rec_;

private Q_SLOTS:
    void initTestCase() { rec_.start(); }
    void cleanupTestCase() { rec_.stop(); }
    void init() { rec_.begin_test(); }

    // Covers one whole life of a tunnel: relayed output, the address, the end of run while the
    // child lives on, a stop, and a second stop. The script mixes CR, LF and CR LF with
    // surrounding blanks, and the expected lines show that they are split at each kind of end and
    // trimmed; a blank line is still relayed as an empty one.
    void relays_every_line_then_emits_the_address() {
        const FakeCloudflared fake(
            "raw out \\t  first out line  \\r\\n\n"
            "raw out \\r\\n\n"
            "raw err second\\r\\nthird\\rfourth\\n   \\n\n"
            "await relayed\n"
            "out pick https://lively-otter." +
            domain().toStdString() +
            "/x here\n"
            "hang\n");
        CloudflaredThread thread(fake.path(), PORT, SHORT_PAUSE);
        TunnelObserver observer(thread);
        thread.start();
        // Seven updates are the starting line, two lines of standard output and four of standard
        // error: second, third, fourth and the blank one.
        QTRY_VERIFY_WITH_TIMEOUT(observer.updates().size() >= 7, WAIT_MS);
        // run ends once it takes the address, so the address is held back until the earlier lines
        // are in. Without this a line still on its way through the other stream might not be
        // relayed before the end.
        fake.touch("relayed");
        QTRY_COMPARE_WITH_TIMEOUT(observer.urls(), QStringList{tunnel_address("lively-otter")},
                                  WAIT_MS);
        QVERIFY(thread.wait(WAIT_MS));  // run ends with the address
        TunnelObserver::deliver();

        QCOMPARE(observer.events.first(), starting(1));
        // The two streams are sorted apart because they arrive through separate channels, and
        // their order relative to each other is not fixed.
        QStringList out, err;
        for (const QString& text : observer.updates()) {
            if (text.startsWith("Cloudflared: ")) {
                out << text;
            } else if (text.startsWith("Cloudflared warning: ")) {
                err << text;
            }
        }
        const QString pick = "Cloudflared: pick " + tunnel_address("lively-otter") + "/x here";
        QCOMPARE(out, (QStringList{"Cloudflared: first out line", "Cloudflared: ", pick}));
        QCOMPARE(err, (QStringList{"Cloudflared warning: second", "Cloudflared warning: third",
                                   "Cloudflared warning: fourth", "Cloudflared warning: "}));
        // The line is relayed before its address, and the address is the last thing run says.
        QCOMPARE(observer.events.last(), "url: " + tunnel_address("lively-otter"));
        QCOMPARE(observer.events[observer.events.size() - 2], "update: " + pick);

        const QString path = fake.path();
        const QStringList log = rec_.log->since(rec_.log_from);
        for (const QString& record :
             {"INFO - CloudflaredThread initialized with path: " + path + ", port: 8123",
              QString("INFO - Starting Cloudflared tunnel attempt 1"),
              "DEBUG - Executing command: " + path +
                  " tunnel --no-autoupdate --url http://127.0.0.1:8123",
              QString("DEBUG - Cloudflared output: first out line"),
              QString("DEBUG - Cloudflared output: "),
              QString("WARNING - Cloudflared error: third"),
              "INFO - Found tunnel URL: " + tunnel_address("lively-otter")}) {
            QVERIFY2(log.contains(record), qPrintable(record));
        }
        // The first element is the program's own path, as argv[0]; the local address is passed as
        // a plain http URL on the loopback.
        QCOMPARE(fake.args(),
                 (std::vector<std::string>{path.toStdString(), "tunnel", "--no-autoupdate", "--url",
                                           "http://127.0.0.1:8123"}));

        const long pid = fake.pids().at(0);
        QVERIFY(!process_gone(pid));  // the child carries the tunnel after run has ended
        // From here only the stop is observed, so events and log can be compared exactly.
        observer.events.clear();
        rec_.log_from = rec_.log->mark();
        // run has ended already, so the wait returns at once and it is stop that has to end and
        // reap the child.
        stop_and_wait(thread);
        QCOMPARE(observer.events, (QStringList{"update: Stopping Cloudflare tunnel...",
                                               "update: Cloudflare tunnel stopped successfully"}));
        QCOMPARE(rec_.log->since(rec_.log_from),
                 (QStringList{"INFO - Stopping Cloudflared tunnel",
                              "INFO - Cloudflared tunnel stopped gracefully"}));
        QVERIFY(process_gone(pid));

        observer.events.clear();
        thread.stop();  // the ended child is found ended at the first check
        // No deliver is needed: stop emits on the test's own thread, where the receiver lives, and
        // an automatic connection then calls the slot directly.
        QCOMPARE(observer.events, (QStringList{"update: Stopping Cloudflare tunnel...",
                                               "update: Cloudflare tunnel stopped successfully"}));
    }

    // <D> stands for the tunnel domain and is filled in by the test. The rows vary the stream, the
    // delay and the text around the address; with two addresses the first must win.
    void emits_the_first_address_once_data() {
        QTest::addColumn<QString>("script");
        QTest::addColumn<QString>("label");
        QTest::newRow("banner on standard error") << "banner calm-sea\nhang"
                                                  << "calm-sea";
        QTest::newRow("amid text on standard output after a while")
            << "sleep 700\nout INF your tunnel https://slow-fox.<D> is up\nhang"
            << "slow-fox";
        QTest::newRow("first of two lines")
            << "err https://first-one.<D>\nerr https://second-one.<D>\nhang"
            << "first-one";
        QTest::newRow("after lines without one")
            << "err INF Starting tunnel\nerr INF Version 2026.1.0\nerr INF |  https://x-1.<D>  |\n"
               "hang"
            << "x-1";
    }
    void emits_the_first_address_once() {
        QFETCH(QString, script);
        QFETCH(QString, label);
        // replace changes the fetched copy in place, and the added newline ends the script's last
        // line.
        const FakeCloudflared fake(script.replace("<D>", domain()).toStdString() + "\n");
        CloudflaredThread thread(fake.path(), PORT, SHORT_PAUSE);
        TunnelObserver observer(thread);
        thread.start();
        QVERIFY(thread.wait(WAIT_MS));
        TunnelObserver::deliver();
        QCOMPARE(observer.urls(), QStringList{tunnel_address(label)});
        QCOMPARE(observer.errors(), QStringList{});
        // One run shows that finding the address ended the supervision without another launch.
        QCOMPARE(fake.runs(), 1);
        stop_and_wait(thread);
        verify_all_gone(fake);
    }

    // An https address that is not a tunnel address shows up in an error line. If it were taken as
    // the tunnel, run would end there, the exit would go unseen and the second launch would never
    // come.
    void the_api_endpoint_is_not_taken_and_its_failure_is_retried() {
        const FakeCloudflared fake(
            "@1 api-error\n@1 await seen-api\n@1 exit 1\n@2 banner second-try\n@2 hang\n");
        CloudflaredThread thread(fake.path(), PORT, SHORT_PAUSE);
        TunnelObserver observer(thread);
        thread.start();
        // The first child waits at its await step until this line has been relayed, so the exit
        // cannot overtake it.
        QTRY_VERIFY_WITH_TIMEOUT(observer.updates().filter("https://api.").size() == 1, WAIT_MS);
        fake.touch("seen-api");  // the endpoint did not end the watching: the exit is seen
        QTRY_COMPARE_WITH_TIMEOUT(observer.urls(), QStringList{tunnel_address("second-try")},
                                  WAIT_MS);
        QVERIFY(thread.wait(WAIT_MS));
        TunnelObserver::deliver();
        // own_events leaves out the relayed output, so the order of attempts can be compared
        // without the child's own text.
        QCOMPARE(observer.own_events(), (QStringList{starting(1), retrying(1), starting(2),
                                                     "url: " + tunnel_address("second-try")}));
        const QStringList log = rec_.log->since(rec_.log_from);
        QVERIFY(log.contains("ERROR - Cloudflared process failed with exit code 1: "));
        QVERIFY(log.contains(
            "ERROR - Cloudflared error on attempt 1: Cloudflared process failed with exit code 1"));
        QVERIFY(log.filter("Found tunnel URL").size() == 1);
        stop_and_wait(thread);
        verify_all_gone(fake);
    }

    // An exit with code 0 is not a failure: each relaunch says attempt 1 again, with no retry
    // line, no counted error and no box, however often it happens.
    void a_clean_exit_is_relaunched_without_counting() {
        const FakeCloudflared fake("exit 0\n");
        CloudflaredThread thread(fake.path(), PORT, SHORT_PAUSE);
        TunnelObserver observer(thread);
        thread.start();
        QTRY_VERIFY_WITH_TIMEOUT(fake.runs() >= 7, WAIT_MS);  // more than the attempt limit
        stop_and_wait(thread);
        const QStringList own = observer.own_events();
        // At least seven starting lines plus the two lines of the stop; more launches may have
        // slipped in before the stop landed.
        QVERIFY(own.size() >= 7 + 2);
        // Equal counts mean that no starting line carries a number other than 1.
        QCOMPARE(own.filter("Starting").size(), own.count(starting(1)));
        QCOMPARE(own.filter("Retrying").size(), 0);
        QCOMPARE(observer.errors(), QStringList{});
        QCOMPARE(rec_.log->since(rec_.log_from).filter("Cloudflared error on attempt").size(), 0);
        QCOMPARE(rec_.boxes->typed(), QStringList{});
        verify_all_gone(fake);
    }

    void a_clean_exit_is_relaunched_after_a_pause() {
        const FakeCloudflared fake("exit 0\n");
        // With 2 s the check made after one second falls well inside the pause; at SHORT_PAUSE the
        // second launch would already have happened.
        CloudflaredThread thread(fake.path(), PORT, 2s);
        TunnelObserver observer(thread);
        thread.start();
        QTRY_COMPARE_WITH_TIMEOUT(fake.runs(), 1, WAIT_MS);
        QTest::qWait(1000);  // the exit is seen within one queue wait; no launch follows at once
        QCOMPARE(fake.runs(), 1);
        QTRY_COMPARE_WITH_TIMEOUT(fake.runs(), 2, WAIT_MS);
        stop_and_wait(thread);
        verify_all_gone(fake);
    }

    // The first three kinds never get a program running, the last two run and end badly. Both must
    // lead to the same five attempts and the same final message, and only the reason differs.
    void five_failures_give_up_data() {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("reason");  // of every failure; <P> is the path
        QTest::newRow("missing") << "missing"
                                 << "Cannot run <P>: No such file or directory";
        QTest::newRow("not executable") << "plain"
                                        << "Cannot run <P>: Permission denied";
        QTest::newRow("not a program") << "garbage"
                                       << "Cannot run <P>: Exec format error";
        QTest::newRow("exits with 3") << "exit 3"
                                      << "Cloudflared process failed with exit code 3";
        // A child ended by a signal is reported with the negated signal number, so signal 9 reads
        // as -9.
        QTest::newRow("killed") << "kill"
                                << "Cloudflared process failed with exit code -9";
    }
    void five_failures_give_up() {
        QFETCH(QString, kind);
        QFETCH(QString, reason);
        // The script matters only for the rows "exit 3" and "kill"; the other kinds replace the
        // path below and never launch the fake.
        const FakeCloudflared fake(kind == "kill" ? "die 9\n" : "exit 3\n");
        TempTree other;
        QString path = fake.path();
        if (kind == "missing") {
            // Nothing is written at this path, so the launch finds no file.
            path = QString::fromStdString((other.root() / "cloudflared").string());
        } else if (kind == "plain") {
            // The content would be a runnable script, but write sets no execute permission, and
            // that alone makes the launch fail.
            path = QString::fromStdString(other.write("cloudflared", "#!/bin/sh\n").string());
        } else if (kind == "garbage") {
            // The literal is split after \x7f because a hex escape takes in every hex digit that
            // follows, and the E of ELF is one.
            path = QString::fromStdString(other
                                              .write("cloudflared",
                                                     "\x7f"
                                                     "ELF junk")
                                              .string());
            // Execute permission gets the launch past the permission check, so it fails on the
            // file's format instead.
            std::filesystem::permissions(path.toStdString(), std::filesystem::perms::owner_all);
        }
        // The path is known only now; reasons without <P> stay as they are.
        reason.replace("<P>", path);
        CloudflaredThread thread(path, PORT, SHORT_PAUSE);
        TunnelObserver observer(thread);
        thread.start();
        QVERIFY(thread.wait(WAIT_MS));
        // The box is waited for because it may be recorded only after run has ended, once the
        // test's thread has handled its events.
        QTRY_COMPARE_WITH_TIMEOUT(rec_.boxes->typed().size(), 1, WAIT_MS);
        TunnelObserver::deliver();

        QStringList expected;
        // Gives five starting lines with four retry lines between them; with the final error that
        // is ten events.
        for (int n = 1; n <= 5; ++n) {
            expected << starting(n);
            if (n < 5) {
                expected << retrying(n);
            }
        }
        expected << "error: " + GIVE_UP;
        QCOMPARE(observer.events, expected);
        QCOMPARE(rec_.boxes->typed(), QStringList{"CLOUDFLARE_CONNECTION_ERROR: " + GIVE_UP});
        // The last two error records belong to giving up and are taken off from the end, the box's
        // record first. What remains must be the attempts' own errors, in order.
        QStringList failures =
            rec_.log->since(rec_.log_from).filter(QRegularExpression("^ERROR - "));
        QCOMPARE(failures.takeLast(), "ERROR - CLOUDFLARE_CONNECTION_ERROR: " + GIVE_UP);
        QCOMPARE(failures.takeLast(), QString("ERROR - Maximum retry attempts reached"));
        QStringList counted;
        for (int n = 1; n <= 5; ++n) {
            // A child that ran and failed logs its exit as a record of its own before the
            // attempt's error, so those rows expect ten records, while a path that cannot be run
            // expects five.
            if (reason.startsWith("Cloudflared process failed")) {
                counted << "ERROR - " + reason + ": ";
            }
            counted << QStringLiteral("ERROR - Cloudflared error on attempt %1: ").arg(n) + reason;
        }
        QCOMPARE(failures, counted);
        verify_all_gone(fake);
    }

    // A dead child's address is relayed and logged by the next attempt but never taken.
    void entries_of_a_failed_child_reach_the_next_attempt() {
        // The first launch exits with 1 but leaves a process behind that prints an address once
        // release-dead exists. The second launch waits for saw-dead before printing its own, so
        // the stale address is certain to arrive first and would be taken if the supervisor did
        // not tell the two children apart.
        const FakeCloudflared fake("@1 orphan release-dead out " +
                                   tunnel_address_text("dead-child") +
                                   "\n"
                                   "@1 exit 1\n"
                                   "@2 await saw-dead\n"
                                   "@2 out " +
                                   tunnel_address_text("live-child") + "\n@2 hang\n");
        // A longer pause than SHORT_PAUSE gives the test time to see the retry line and release
        // the late output around the start of attempt 2.
        CloudflaredThread thread(fake.path(), PORT, 300ms);
        TunnelObserver observer(thread);
        thread.start();
        QTRY_VERIFY_WITH_TIMEOUT(observer.events.contains(retrying(1)), WAIT_MS);
        fake.touch("release-dead");  // attempt 1 is over: its late line is left for attempt 2
        const QString dead = "update: Cloudflared: " + tunnel_address("dead-child");
        QTRY_VERIFY_WITH_TIMEOUT(observer.events.contains(dead), WAIT_MS);
        fake.touch("saw-dead");
        QVERIFY(thread.wait(WAIT_MS));
        TunnelObserver::deliver();
        QCOMPARE(observer.urls(), QStringList{tunnel_address("live-child")});
        // The stale line must come after the second start, which shows that it was the next
        // attempt that relayed it.
        QVERIFY(observer.events.indexOf(starting(2)) < observer.events.indexOf(dead));
        const QStringList log = rec_.log->since(rec_.log_from);
        QVERIFY(log.contains("DEBUG - Cloudflared output: " + tunnel_address("dead-child")));
        // A single record means that the stale address was not logged as found, although its line
        // was relayed.
        QCOMPARE(log.filter("Found tunnel URL").size(), 1);
        QVERIFY(log.contains("INFO - Found tunnel URL: " + tunnel_address("live-child")));
        stop_and_wait(thread);
    }

    // 2097152 bytes are 2 MiB, far more than a pipe holds by default on Linux (64 KiB). A
    // supervisor that stopped reading would block the child in its write, the address would never
    // be printed and the wait would run out.
    void a_flooding_child_never_blocks() {
        const FakeCloudflared fake("flood 2097152\nout https://after-flood." +
                                   domain().toStdString() + "\nhang\n");
        CloudflaredThread thread(fake.path(), PORT, SHORT_PAUSE);
        TunnelObserver observer(thread);
        thread.start();
        QVERIFY(thread.wait(60000));
        TunnelObserver::deliver();
        QCOMPARE(observer.urls(), QStringList{tunnel_address("after-flood")});
        // Every line of standard output came before the address, each one whole.
        const QStringList out = observer.updates().filter(QRegularExpression("^Cloudflared: "));
        QVERIFY(out.size() > 2);
        // The last output line is the address and the one before it is the child's own count of
        // the lines it wrote.
        const QString done = out[out.size() - 2];
        QVERIFY2(done.startsWith("Cloudflared: flood done: "), qPrintable(done));
        // Split at spaces, "Cloudflared: flood done: N" has N as field 3, counting from 0.
        const int lines = done.section(' ', 3, 3).toInt();
        // A noise line has 25 characters of time and level, 200 of x and a newline. That is 226
        // bytes, and 2097152 / 226 is about 9279, so the bound of 9000 shows that the flood really
        // ran at full size.
        QVERIFY(lines > 9000);
        const QString noise = "Cloudflared: 2026-01-01T00:00:00Z DBG " + QString(200, 'x');
        // count matches whole strings only, so a line that was cut, joined with another or lost
        // makes the numbers differ.
        QCOMPARE(out.count(noise), lines);
        QCOMPARE(out.size(), lines + 2);
        stop_and_wait(thread);
        verify_all_gone(fake);
    }

    // Stopping first is remembered: the later start must end run without a launch and without a
    // further event.
    void stop_before_any_launch() {
        const FakeCloudflared fake("hang\n");
        CloudflaredThread thread(fake.path(), PORT, SHORT_PAUSE);
        TunnelObserver observer(thread);
        thread.stop();
        QCOMPARE(observer.events, QStringList{"update: No Cloudflare tunnel process to stop"});
        QCOMPARE(rec_.log->since(rec_.log_from),
                 (QStringList{"INFO - CloudflaredThread initialized with path: " + fake.path() +
                                  ", port: 8123",
                              "INFO - Stopping Cloudflared tunnel",
                              "INFO - No Cloudflared tunnel process to stop"}));
        thread.start();  // a supervisor stopped before it ran launches nothing
        QVERIFY(thread.wait(WAIT_MS));
        TunnelObserver::deliver();
        // The one event is still the one from the stop.
        QCOMPARE(observer.events.size(), 1);
        QCOMPARE(fake.runs(), 0);
    }

    void stop_during_the_pause_ends_run_without_a_launch() {
        const FakeCloudflared fake("exit 1\n");
        // The pause is long enough for the stop to land inside it. wait must then return without a
        // second launch.
        CloudflaredThread thread(fake.path(), PORT, 1500ms);
        TunnelObserver observer(thread);
        thread.start();
        QTRY_VERIFY_WITH_TIMEOUT(observer.events.contains(retrying(1)), WAIT_MS);
        stop_and_wait(thread);
        // The child is already dead at the stop, but since one was launched the text is the one
        // for a stopped tunnel, not the one for no process.
        QCOMPARE(observer.own_events(),
                 (QStringList{starting(1), retrying(1), "update: Stopping Cloudflare tunnel...",
                              "update: Cloudflare tunnel stopped successfully"}));
        QCOMPARE(fake.runs(), 1);
        QCOMPARE(rec_.boxes->typed(), QStringList{});
    }

    void a_failure_exit_after_stop_is_not_counted() {
        // The child answers the termination signal with exit code 7. The marker is touched after
        // that is set up, so the stop cannot reach a child that would still die in the default
        // way.
        const FakeCloudflared fake("term-exit 7\ntouch up\nhang\n");
        CloudflaredThread thread(fake.path(), PORT, SHORT_PAUSE);
        TunnelObserver observer(thread);
        thread.start();
        QTRY_VERIFY_WITH_TIMEOUT(std::filesystem::exists(fake.folder() / "up"), WAIT_MS);
        stop_and_wait(thread);
        QCOMPARE(observer.own_events(),
                 (QStringList{starting(1), "update: Stopping Cloudflare tunnel...",
                              "update: Cloudflare tunnel stopped successfully"}));
        // Code 7 would count as a failure in normal running; after a stop it must leave no error
        // record.
        QCOMPARE(rec_.log->since(rec_.log_from).filter(QRegularExpression("^ERROR")),
                 QStringList{});
        verify_all_gone(fake);
    }

    // Stops that land before, during and after a launch never leave a child behind.
    void no_child_outlives_stop_and_wait() {
        const FakeCloudflared fake("hang\n");
        // Kept until the end: a supervisor's destructor would hide a child left behind.
        std::vector<std::unique_ptr<CloudflaredThread>> threads;
        // The stop comes later each round, from before run begins to well after the launch,
        // however fast this build launches.
        int rounds_after_a_launch = 0;
        // The delay grows by 250 microseconds a round: none in round 0, 10 ms in round 40, just
        // under 100 ms in round 399. The loop goes on for 12 rounds from the first recorded
        // launch, so stops also land after the child is up. If no launch is ever recorded, the
        // sleeps add up to about 20 s before the loop gives up.
        for (int round = 0; round < 400 && rounds_after_a_launch < 12; ++round) {
            threads.push_back(std::make_unique<CloudflaredThread>(fake.path(), PORT, SHORT_PAUSE));
            CloudflaredThread& thread = *threads.back();
            thread.start();
            std::this_thread::sleep_for(std::chrono::microseconds(round * 250));
            thread.stop();
            QVERIFY(thread.wait(WAIT_MS));
            // runs counts launches over all rounds, so after the first recorded launch each
            // further round adds one.
            rounds_after_a_launch += fake.runs() > 0 ? 1 : 0;
        }
        if (fake.runs() == 0) {
            // A loaded machine may not have launched within any round: one more that stops
            // only once the child is there.
            threads.push_back(std::make_unique<CloudflaredThread>(fake.path(), PORT, SHORT_PAUSE));
            threads.back()->start();
            // Waiting for the recorded launch before stopping guarantees that at least one child
            // was there to be ended.
            QTRY_VERIFY_WITH_TIMEOUT(fake.runs() > 0, WAIT_MS);
            threads.back()->stop();
            QVERIFY(threads.back()->wait(WAIT_MS));
        }
        QVERIFY(fake.runs() > 0);
        QTest::qWait(300);  // a child launched too late would have written its pid by now
        verify_all_gone(fake);
    }

    // Sends a line the whole way: visit connects to the fake's port, the fake forwards to the echo
    // server, and the answer comes back. The server is declared first so that it outlives the
    // supervisor and the child connected to it.
    void a_visitor_reaches_the_local_server_through_the_tunnel() {
        EchoServer server;
        const FakeCloudflared fake("forward gentle-breeze\n");
        // The supervisor gets the echo server's port instead of PORT, so the address handed to the
        // child leads to a real listener.
        CloudflaredThread thread(fake.path(), server.port(), SHORT_PAUSE);
        TunnelObserver observer(thread);
        thread.start();
        QVERIFY(thread.wait(WAIT_MS));
        TunnelObserver::deliver();
        QCOMPARE(observer.urls(), QStringList{tunnel_address("gentle-breeze")});
        // The port is optional until the fake has made it known, which may be after the address
        // was emitted, so it must be waited for before it is dereferenced.
        QTRY_VERIFY_WITH_TIMEOUT(fake.port().has_value(), WAIT_MS);
        // The newline is needed: the server answers only once it has read one or the visitor has
        // closed.
        QCOMPARE(visit(*fake.port(), "ping\n"), std::string("echo: ping\n"));
        stop_and_wait(thread);
        verify_all_gone(fake);
    }
};

// QTEST_GUILESS_MAIN provides the QCoreApplication that posted signals need. The moc file is
// included after it because the Q_OBJECT class is defined in a .cpp file.
QTEST_GUILESS_MAIN(CloudflaredThreadTest)
#include "test_cloudflared_thread.moc"
