/*
 * Starts small scripted programs through ChildProcess and checks what the caller and the operating
 * system see of them: exit codes, streams, signals, sessions and open descriptors, the last read
 * from /proc. A script tells the fake what to do, and files carry the timing between the two
 * sides: the child touches "ready" when its setup is done, and a test touches "go" to let it end.
 * An ordinary exit gives its own code, an end by signal the negative signal number.
 */
#include "fixtures/FakeCloudflared.h"
#include "platform/ChildProcess.h"

#include <QtTest>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>
#include <csignal>
#include <set>

using namespace pelquin;
using pelquin::test::FakeCloudflared;

namespace {

// Reads until read_some gives 0, so it returns only once the writing end of the pipe is closed and
// blocks while a child keeps it open.
std::string drain(FileHandle& stream) {
    std::string text;
    char buffer[4096];
    while (const std::size_t got = stream.read_some(buffer, sizeof buffer)) {
        text.append(buffer, got);
    }
    return text;
}

std::set<std::string> open_descriptors(const std::string& folder) {
    std::set<std::string> names;
    DIR* dir = ::opendir(folder.c_str());
    if (dir == nullptr) {
        return names;
    }
    // Listing /proc/self/fd opens a descriptor that appears in the list itself; it is left out so
    // that two snapshots can be compared.
    const std::string own = std::to_string(::dirfd(dir));
    while (const dirent* entry = ::readdir(dir)) {
        if (entry->d_name[0] != '.') {
            names.insert(entry->d_name);
        }
    }
    ::closedir(dir);
    names.erase(own);
    return names;
}

ChildProcessOptions piped(bool detached = true) {
    ChildProcessOptions options;
    options.pipe_streams = true;
    options.detached = detached;
    return options;
}

// Ends the child when a test leaves early, so a failed check leaves nothing running.
class EndOnExit {
public:
    // Keeps a reference, so it must be declared after the child in order to be destroyed before
    // it.
    explicit EndOnExit(ChildProcess& child) : child_(child) {}
    ~EndOnExit() {
        child_.kill();
        child_.wait();
    }

private:
    ChildProcess& child_;
};

// In the signal tests the script touches the file after its signal lines, so once it exists a
// signal meets the handling under test, not a child still starting up.
void wait_for_file(const FakeCloudflared& fake, const std::string& name) {
    QTRY_VERIFY_WITH_TIMEOUT(std::filesystem::exists(fake.folder() / name), 10000);
}

}  // namespace

class ChildProcessTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void arguments_reach_the_child_verbatim() {
        const FakeCloudflared fake("exit 0\n");
        // A shell in between would expand $HOME and *, strip the quotes and split at ; and |. The
        // empty argument must survive as well, and the program's own path is part of the
        // comparison.
        const std::vector<std::string> arguments{
            fake.path().toStdString(), "a b", "$HOME", "*", "'q' \"r\"", "x;y|z", "", "--url"};
        ChildProcess child(arguments, piped());
        QCOMPARE(child.wait(), 0);
        QCOMPARE(fake.args(), arguments);
    }

    void exit_codes_data() {
        QTest::addColumn<QString>("script");
        QTest::addColumn<int>("code");
        QTest::newRow("zero") << "exit 0" << 0;
        QTest::newRow("three") << "exit 3" << 3;
        QTest::newRow("255") << "exit 255" << 255;
        QTest::newRow("end of script") << "out done" << 0;
        // The @2 line is meant for the second launch, so this first one skips it and ends with 5.
        QTest::newRow("only the first launch's lines") << "@2 exit 9\nexit 5" << 5;
    }
    void exit_codes() {
        QFETCH(QString, script);
        QFETCH(int, code);
        const FakeCloudflared fake(script.toStdString() + "\n");
        ChildProcess child({fake.path().toStdString()}, piped());
        QCOMPARE(child.wait(), code);
        QCOMPARE(child.poll(), std::optional<int>(code));
    }

    void streams_are_piped_apart() {
        const FakeCloudflared fake("out to standard output\nerr to standard error\n");
        ChildProcess child({fake.path().toStdString()}, piped());
        FileHandle out = child.take_stdout();
        FileHandle err = child.take_stderr();
        // Draining one stream after the other works because both texts are far smaller than a
        // pipe's buffer; with large output the child could block on the stream not being read.
        QCOMPARE(drain(err), std::string("to standard error\n"));
        QCOMPARE(drain(out), std::string("to standard output\n"));
        QCOMPARE(child.wait(), 0);
        QVERIFY(!child.take_stdout().valid());  // taken once
    }

    void terminate_sends_sigterm_data() {
        QTest::addColumn<QString>("script");
        QTest::addColumn<int>("code");
        // Here the signal itself ends the child, which gives -15; in the next row the child's
        // handler exits with 7, an ordinary code.
        QTest::newRow("default action") << "touch ready\nhang" << -SIGTERM;
        QTest::newRow("own handler") << "term-exit 7\ntouch ready\nhang" << 7;
    }
    void terminate_sends_sigterm() {
        QFETCH(QString, script);
        QFETCH(int, code);
        const FakeCloudflared fake(script.toStdString() + "\n");
        ChildProcess child({fake.path().toStdString()}, piped());
        const EndOnExit end(child);
        wait_for_file(fake, "ready");
        QCOMPARE(child.poll(), std::nullopt);
        child.terminate();
        QCOMPARE(child.wait(), code);
    }

    void kill_ends_a_child_that_ignores_sigterm() {
        const FakeCloudflared fake("ignore-term\ntouch ready\nhang\n");
        ChildProcess child({fake.path().toStdString()}, piped());
        const EndOnExit end(child);
        wait_for_file(fake, "ready");
        child.terminate();
        // An empty result means that 300 ms passed with the child still running, so the -9 below
        // comes from kill() and not from the earlier SIGTERM.
        QCOMPARE(child.wait_for(std::chrono::milliseconds(300)), std::nullopt);
        child.kill();
        QCOMPARE(child.wait(), -SIGKILL);
        child.terminate();  // after the end: nothing is signalled, nothing fails
        child.kill();
    }

    void a_detached_child_leads_a_session_of_its_own() {
        const FakeCloudflared fake("hang\n");
        ChildProcess detached({fake.path().toStdString()}, piped(true));
        ChildProcess attached({fake.path().toStdString()}, piped(false));
        const EndOnExit end_detached(detached);
        const EndOnExit end_attached(attached);
        const auto pid = static_cast<pid_t>(detached.pid());
        // A session's id is the pid of its leader, so equality proves that the detached child
        // leads one; getsid(0) is the test's own session, which the attached child must share.
        QCOMPARE(::getsid(pid), pid);
        QCOMPARE(::getsid(static_cast<pid_t>(attached.pid())), ::getsid(0));
    }

    void the_child_gets_only_its_three_streams() {
        const FakeCloudflared fake("touch ready\nhang\n");
        const std::set<std::string> before = open_descriptors("/proc/self/fd");
        {
            ChildProcess child({fake.path().toStdString()}, piped());
            const EndOnExit end(child);
            wait_for_file(fake, "ready");
            const auto inherited = open_descriptors("/proc/" + std::to_string(child.pid()) + "/fd");
            QCOMPARE(inherited, (std::set<std::string>{"0", "1", "2"}));
            for (const char* stream : {"0", "1", "2"}) {
                char target[256] = {};
                const std::string link =
                    "/proc/" + std::to_string(child.pid()) + "/fd/" + std::string(stream);
                // readlink adds no terminating zero; reading one byte less than the zero-filled
                // array holds keeps the text terminated. For a pipe the link reads like
                // pipe:[12345].
                QVERIFY(::readlink(link.c_str(), target, sizeof target - 1) > 0);
                QVERIFY2(std::string(target).rfind("pipe:", 0) == 0, target);
            }
        }
        QCOMPARE(open_descriptors("/proc/self/fd"), before);
    }

    void a_program_that_cannot_run_throws_data() {
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("exists");
        QTest::addColumn<int>("error");
        QTest::newRow("missing") << "missing" << false << ENOENT;
        QTest::newRow("not executable") << "plain.txt" << true << EACCES;
    }
    void a_program_that_cannot_run_throws() {
        QFETCH(QString, name);
        QFETCH(bool, exists);
        QFETCH(int, error);
        const test::TempTree dir;
        if (exists) {
            dir.write(name.toStdString(), "not a program\n");
        }
        const std::string path = (dir.root() / name.toStdString()).string();
        const std::set<std::string> before = open_descriptors("/proc/self/fd");
        // The failed launch must come out of the constructor as an exception carrying the errno
        // value, not as the exit code of a child.
        try {
            ChildProcess child({path}, piped());
            QFAIL("the launch did not fail");
        } catch (const std::system_error& e) {
            QCOMPARE(e.code().value(), error);
            QVERIFY(QString(e.what()).startsWith(QString::fromStdString("Cannot run " + path)));
        }
        QCOMPARE(open_descriptors("/proc/self/fd"), before);  // the pipes went with the failure
    }

    void the_search_path_is_used_only_when_asked() {
        const FakeCloudflared fake("exit 4\n", "pelquin-test-tool");
        const QByteArray saved = qgetenv("PATH");
        // PATH now holds the fake's folder alone. The second launch below sees the same PATH but
        // does not set search_path, so the bare name must not be found.
        qputenv("PATH", QByteArray::fromStdString(fake.folder().string()));
        ChildProcessOptions search;
        search.search_path = true;
        ChildProcess found({"pelquin-test-tool"}, search);
        QCOMPARE(found.wait(), 4);
        QVERIFY_EXCEPTION_THROWN(ChildProcess({"pelquin-test-tool"}, ChildProcessOptions{}),
                                 std::system_error);
        qputenv("PATH", saved);
    }

    void a_dropped_handle_leaves_no_zombie() {
        const FakeCloudflared fake("await go\nexit 0\n");
        long pid = 0;
        {
            ChildProcess child({fake.path().toStdString()}, piped());
            pid = child.pid();
        }
        QCOMPARE(::kill(static_cast<pid_t>(pid), 0), 0);  // dropping did not end it
        fake.touch("go");
        // Signal 0 sends nothing and only asks whether the pid exists. A zombie still counts as
        // existing, so the call fails only once the child has been reaped, although its handle is
        // gone.
        QTRY_VERIFY_WITH_TIMEOUT(::kill(static_cast<pid_t>(pid), 0) != 0, 10000);
    }
};

QTEST_GUILESS_MAIN(ChildProcessTest)
#include "test_child_process.moc"
