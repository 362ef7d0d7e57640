/*
 * Checks OutputQueue for order between threads, for a wake and for closing. A limit of 0 ms asks
 * whether the queue is empty now, and a long limit bounds a wait that should end sooner.
 */
#include "tunnel/OutputQueue.h"

#include <QtTest>

#include <thread>

using namespace pelquin;
using namespace std::chrono_literals;

class OutputQueueTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void keeps_the_order_across_threads() {
        OutputQueue queue;
        std::thread writer([&] {
            for (int i = 0; i < 1000; ++i) {
                queue.put({1, "out", QString::number(i)});
            }
        });
        for (int i = 0; i < 1000; ++i) {
            const auto entry = queue.take(10s);
            QVERIFY(entry.has_value());
            QCOMPARE(entry->line, QString::number(i));
        }
        writer.join();
        // All 1000 entries, "0" to "999", have been taken, so one more here would be a duplicate.
        QCOMPARE(queue.take(0ms), std::nullopt);
    }

    void a_wake_ends_one_wait() {
        OutputQueue queue;
        std::thread waker([&] { queue.wake(); });
        // Joined first, so the wake comes before the wait and has to be remembered.
        waker.join();
        QCOMPARE(queue.take(60s), std::nullopt);  // would otherwise sit out the minute
        queue.put({1, "err", "after"});
        QCOMPARE(queue.take(0ms)->line, QString("after"));
    }

    void a_closed_queue_drops_what_comes() {
        OutputQueue queue;
        queue.put({1, "out", "before"});
        queue.close();
        queue.put({1, "out", "after"});
        QCOMPARE(queue.take(0ms), std::nullopt);
    }
};

QTEST_GUILESS_MAIN(OutputQueueTest)
#include "test_output_queue.moc"
