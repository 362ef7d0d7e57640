// The supervisor's slow paths, at the product's own timings: labelled "long".

#include "fixtures/FakeCloudflared.h"
#include "support/LogCapture.h"
#include "tunnel/TunnelObserver.h"

#include <QElapsedTimer>
#include <QtTest>

using namespace pelquin;
using namespace pelquin::test;

namespace {

constexpr int PORT = 8456;
// An upper bound for a hang, not an expected duration; the tests measure the real pauses with a
// QElapsedTimer and check lower bounds.
constexpr int WAIT_MS = 60000;

}  // namespace

class CloudflaredLongTest : public QObject {
    Q_OBJECT

private:
    SuiteRecorders rec_;

private Q_SLOTS:
    void initTestCase() { rec_.start(); }
    void cleanupTestCase() { rec_.stop(); }
    void init() { rec_.begin_test(); }

    // The two rows stop the supervisor in different states: in the first the address has been
    // found and run has nothing more to watch for, in the second no address ever comes and run is
    // still watching the child.
    void a_child_that_ignores_sigterm_is_killed_data() {
        QTest::addColumn<QString>("script");
        QTest::addColumn<bool>("found");
        QTest::newRow("after the address") << "ignore-term\nbanner stubborn\nhang" << true;
        QTest::newRow("while watched") << "ignore-term\ntouch up\nhang" << false;
    }
    void a_child_that_ignores_sigterm_is_killed() {
        QFETCH(QString, script);
        QFETCH(bool, found);
        const FakeCloudflared fake(script.toStdString() + "\n");
        CloudflaredThread thread(fake.path(), PORT);
        TunnelObserver observer(thread);
        thread.start();
        if (found) {
            QTRY_COMPARE_WITH_TIMEOUT(observer.urls(), QStringList{tunnel_address("stubborn")},
                                      WAIT_MS);
        } else {
            // The marker is touched after ignore-term in the script, so once it exists the child
            // already ignores the signal and the stop has to go the long way.
            QTRY_VERIFY_WITH_TIMEOUT(std::filesystem::exists(fake.folder() / "up"), WAIT_MS);
        }
        const long pid = fake.pids().at(0);
        // Events and log are cut here so that the exact comparisons below hold only what the stop
        // itself says, not the launch.
        observer.events.clear();
        rec_.log_from = rec_.log->mark();
        QElapsedTimer clock;
        clock.start();
        thread.stop();
        // 50 checks 0.1 s apart make 5000 ms, and the bound of 4900 leaves 100 ms for timer
        // rounding.
        QVERIFY(clock.elapsed() >= 4900);  // 50 checks 0.1 s apart came first
        QVERIFY(thread.wait(WAIT_MS));
        TunnelObserver::deliver();
        QCOMPARE(observer.own_events(),
                 (QStringList{"update: Stopping Cloudflare tunnel...",
                              "update: Cloudflare tunnel forcefully terminated"}));
        QCOMPARE(rec_.log->since(rec_.log_from),
                 (QStringList{"INFO - Stopping Cloudflared tunnel",
                              "WARNING - Cloudflared tunnel required force termination"}));
        QVERIFY(process_gone(pid));
        QCOMPARE(rec_.boxes->typed(), QStringList{});
    }

    void a_path_that_cannot_run_fails_five_times_with_pauses() {
        TempTree dir;
        // TempTree writes the file without execute permission, so each launch fails at once and
        // the elapsed time is nearly all pauses.
        const QString path =
            QString::fromStdString(dir.write("cloudflared", "not a program\n").string());
        CloudflaredThread thread(path, PORT);
        TunnelObserver observer(thread);
        QElapsedTimer clock;
        clock.start();
        thread.start();
        QVERIFY(thread.wait(WAIT_MS));
        // Five attempts have four gaps between them, so run lasts at least 4 * 5000 = 20000 ms,
        // well under WAIT_MS.
        QVERIFY(clock.elapsed() >= 4 * 5000);  // four pauses of the product's 5 seconds
        QTRY_COMPARE_WITH_TIMEOUT(rec_.boxes->typed().size(), 1, WAIT_MS);
        TunnelObserver::deliver();
        const QString give_up = "Failed to establish Cloudflare tunnel after maximum retries";
        QStringList expected;
        for (int n = 1; n <= 5; ++n) {
            expected << QStringLiteral("update: Starting Cloudflare tunnel (attempt %1)").arg(n);
            if (n < 5) {
                expected
                    << QStringLiteral("update: Retrying in 5 seconds... (attempt %1/5)").arg(n);
            }
        }
        expected << "error: " + give_up;
        QCOMPARE(observer.events, expected);
        QCOMPARE(rec_.boxes->typed(), QStringList{"CLOUDFLARE_CONNECTION_ERROR: " + give_up});
        // The fifth failure has no retry line among the events, but it is logged like the other
        // four.
        QCOMPARE(rec_.log->since(rec_.log_from).filter("Cloudflared error on attempt").size(), 5);
    }
};

QTEST_GUILESS_MAIN(CloudflaredLongTest)
#include "test_cloudflared_long.moc"
