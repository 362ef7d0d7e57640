/*
 * Checks that a wake lock manager makes one request per period of sleep prevention and one
 * successful release, through repeated calls, competing threads and refusals. Most tests hand the
 * manager a counting inhibitor whose tallies and failure switches stay with the test, while two
 * run the caffeinate inhibitor with PATH pointing at a temporary folder. Outcomes are read from
 * the counters, the captured log and the texts gathered by the error callback. The log and those
 * texts are shared by the tests, so init() marks the one and clears the other before each test.
 */
#include "fixtures/FakeCloudflared.h"
#include "platform/CaffeinateInhibitor.h"
#include "platform/wakelock.h"

#include <QtTest>

#include <atomic>
#include <condition_variable>
#include <thread>

using namespace pelquin;
using pelquin::test::LogCapture;

namespace {

// Counts what the manager asks of the system, and fails when told to.
struct Calls {
    // Atomic because releases may arrive from several threads at once if the manager fails to
    // serialize them; a plain int could then lose the very count the test looks for.
    std::atomic<int> requests{0};
    std::atomic<int> releases{0};
    std::atomic<bool> fail_request{false};
    std::atomic<bool> fail_release{false};
};

// The manager owns its inhibitor, so the counts live outside in Calls. Declare Calls before the
// manager: the reference must stay valid until the manager is destroyed.
class CountingInhibitor final : public SleepInhibitor {
public:
    explicit CountingInhibitor(Calls& calls) : calls_(calls) {}
    void request() override {
        // Counted before the throw, so refused attempts are included: one refusal and one success
        // make 2.
        ++calls_.requests;
        if (calls_.fail_request) {
            throw std::runtime_error("request refused");
        }
    }
    void release() override {
        ++calls_.releases;
        // Wide enough for every other releasing thread to arrive at the lock meanwhile.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        if (calls_.fail_release) {
            throw std::runtime_error("release refused");
        }
    }

private:
    Calls& calls_;
};

const QString ACTIVATED = "INFO - System sleep prevention activated";
const QString DEACTIVATED = "INFO - System sleep prevention deactivated";

// Copies the stand-in caffeinate into a folder of its own that becomes the whole search path.
class CaffeinatePath {
public:
    // PATH is replaced, not extended, so an installed caffeinate cannot be picked up; without the
    // tool the folder is empty and the lookup must fail.
    explicit CaffeinatePath(bool with_tool) : saved_(qgetenv("PATH")) {
        if (with_tool) {
            std::filesystem::copy_file(PELQUIN_FAKE_CAFFEINATE, dir_.root() / "caffeinate");
        }
        qputenv("PATH", QByteArray::fromStdString(dir_.root().string()));
    }
    ~CaffeinatePath() { qputenv("PATH", saved_); }
    std::vector<std::string> log() const {
        return test::read_lines(dir_.root() / "caffeinate.log");
    }

private:
    test::TempTree dir_;
    QByteArray saved_;
};

}  // namespace

class WakeLockTest : public QObject {
    Q_OBJECT

private:
    std::unique_ptr<LogCapture> log_;
    QStringList dialogs_;

private Q_SLOTS:
    void initTestCase() {
        log_ = std::make_unique<LogCapture>();
        ErrorHandler::set_error_callback([this](const PelquinError& error) {
            dialogs_ << QString::fromStdString(error.error_type + ": " + error.message);
        });
    }
    void cleanupTestCase() {
        // The callback captures this test object, so it is removed before the object goes away.
        ErrorHandler::set_error_callback(nullptr);
        log_.reset();
    }
    void init() {
        log_->mark();
        dialogs_.clear();
    }

    void a_second_prevent_adds_nothing() {
        Calls calls;
        WakeLockManager manager(std::make_unique<CountingInhibitor>(calls));
        manager.prevent_sleep();
        manager.prevent_sleep();
        QCOMPARE(calls.requests.load(), 1);
        QCOMPARE(log_->lines(), QStringList{ACTIVATED});
    }

    void allow_on_a_new_manager_does_nothing() {
        Calls calls;
        WakeLockManager manager(std::make_unique<CountingInhibitor>(calls));
        manager.allow_sleep();
        QCOMPARE(calls.releases.load(), 0);
        QCOMPARE(log_->lines(), QStringList{});
    }

    void a_second_allow_releases_nothing() {
        Calls calls;
        WakeLockManager manager(std::make_unique<CountingInhibitor>(calls));
        manager.prevent_sleep();
        manager.allow_sleep();
        manager.allow_sleep();
        QCOMPARE(calls.releases.load(), 1);
        QCOMPARE(log_->lines(), (QStringList{ACTIVATED, DEACTIVATED}));
        manager.prevent_sleep();  // a new period after the release
        QCOMPARE(calls.requests.load(), 2);
    }

    // Eight threads are held at a gate and let go together. The slow release() keeps the first one
    // busy while the others call in, so a manager that tested its state without holding a lock
    // would release more than once.
    void threads_releasing_at_once_release_once() {
        Calls calls;
        WakeLockManager manager(std::make_unique<CountingInhibitor>(calls));
        manager.prevent_sleep();
        std::mutex mutex;
        std::condition_variable go;
        bool started = false;
        std::vector<std::thread> threads;
        for (int i = 0; i < 8; ++i) {
            threads.emplace_back([&] {
                std::unique_lock<std::mutex> lock(mutex);
                // The predicate lets a thread that arrives after the notification pass straight
                // through instead of waiting for good.
                go.wait(lock, [&] { return started; });
                // Unlocked before the call; otherwise the test's own mutex would send the threads
                // through one by one and hide the race.
                lock.unlock();
                manager.allow_sleep();
            });
        }
        {
            const std::lock_guard<std::mutex> lock(mutex);
            started = true;
        }
        go.notify_all();
        for (auto& thread : threads) {
            thread.join();
        }
        QCOMPARE(calls.releases.load(), 1);
        QCOMPARE(log_->lines().count(DEACTIVATED), 1);
    }

    void a_refused_request_is_shown_and_leaves_the_manager_inactive() {
        Calls calls;
        calls.fail_request = true;
        WakeLockManager manager(std::make_unique<CountingInhibitor>(calls));
        manager.prevent_sleep();
        QCOMPARE(dialogs_, QStringList{"WAKE_LOCK_ERROR: Failed to prevent system from sleeping"});
        QVERIFY(log_->lines().contains("ERROR - Failed to prevent system sleep: request refused"));
        QVERIFY(!log_->lines().contains(ACTIVATED));
        manager.allow_sleep();
        QCOMPARE(calls.releases.load(), 0);
        calls.fail_request = false;
        manager.prevent_sleep();  // nothing retries by itself, but a later call may succeed
        // One refused request and one granted; the allow_sleep() between them reached no release.
        QCOMPARE(calls.requests.load(), 2);
        QCOMPARE(log_->lines().count(ACTIVATED), 1);
    }

    void a_refused_release_keeps_the_manager_active_for_a_retry() {
        Calls calls;
        WakeLockManager manager(std::make_unique<CountingInhibitor>(calls));
        manager.prevent_sleep();
        calls.fail_release = true;
        manager.allow_sleep();
        QCOMPARE(dialogs_, QStringList{"WAKE_LOCK_ERROR: Failed to reset system sleep state"});
        QVERIFY(
            log_->lines().contains("ERROR - Failed to reset system sleep state: release refused"));
        QVERIFY(!log_->lines().contains(DEACTIVATED));
        calls.fail_release = false;
        manager.allow_sleep();
        QCOMPARE(calls.releases.load(), 2);
        QCOMPARE(log_->lines().count(DEACTIVATED), 1);
        manager.prevent_sleep();
        // A manager still active would have skipped this request and left the count at 1.
        QCOMPARE(calls.requests.load(), 2);  // it had become inactive
    }

    // No inhibitor is passed in, so the log and the dialogs are the only evidence: four calls must
    // give one pair of lines.
    void this_platform_records_the_state_only() {
        WakeLockManager manager;
        manager.prevent_sleep();
        manager.prevent_sleep();
        manager.allow_sleep();
        manager.allow_sleep();
        QCOMPARE(log_->lines(), (QStringList{ACTIVATED, DEACTIVATED}));
        QCOMPARE(dialogs_, QStringList{});
    }

    void caffeinate_runs_while_sleep_is_prevented() {
        const CaffeinatePath path(true);
        WakeLockManager manager(std::make_unique<CaffeinateInhibitor>());
        manager.prevent_sleep();
        manager.prevent_sleep();
        // Polled because the child writes its line in its own time, possibly after prevent_sleep()
        // has returned.
        QTRY_COMPARE_WITH_TIMEOUT(path.log().size(), std::size_t{1}, 10000);
        QCOMPARE(path.log(), std::vector<std::string>{"started -i"});
        manager.allow_sleep();  // returns once the child has ended
        // Compared without waiting, which holds only if allow_sleep() waits for the child's end.
        QCOMPARE(path.log(), (std::vector<std::string>{"started -i", "SIGTERM"}));
        manager.allow_sleep();
        QCOMPARE(path.log().size(), std::size_t{2});
        QCOMPARE(log_->lines(), (QStringList{ACTIVATED, DEACTIVATED}));
        QCOMPARE(dialogs_, QStringList{});
    }

    void a_missing_caffeinate_is_shown_and_nothing_is_held() {
        const CaffeinatePath path(false);
        WakeLockManager manager(std::make_unique<CaffeinateInhibitor>());
        manager.prevent_sleep();
        QCOMPARE(dialogs_, QStringList{"WAKE_LOCK_ERROR: Failed to prevent system from sleeping"});
        QVERIFY(log_->lines().contains(
            "ERROR - Failed to prevent system sleep: Cannot run caffeinate: No such file or "
            "directory"));
        // Moves the mark past the error just checked, so the empty list below covers the
        // allow_sleep() calls alone.
        log_->mark();
        manager.allow_sleep();
        manager.allow_sleep();
        QCOMPARE(log_->lines(), QStringList{});
        // Still the one dialog from the failed start.
        QCOMPARE(dialogs_.size(), 1);
    }
};

QTEST_GUILESS_MAIN(WakeLockTest)
#include "test_wakelock.moc"
