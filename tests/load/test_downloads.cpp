// Many visitors at once: 200 concurrent downloads of different ranges of one 64 MiB file, every
// byte compared with the source, and 10,000 short requests with "Connection: close" from a few
// dozen threads, some of them trying to climb out of the shared folder.
#include "LoadSupport.h"
#include "server/ServerFixture.h"
#include "support/DialogRecorder.h"
#include "support/LogCapture.h"
#include "support/TempTree.h"

#include <QtTest>

#include <filesystem>
#include <memory>

using namespace pelquin;
using namespace pelquin::test;
namespace fs = std::filesystem;

namespace {

// Held in memory as well as on disk, so downloads can be compared with the source; 64u << 20 is
// 67108864 bytes, the total that Content-Range must name.
constexpr std::size_t BIG_SIZE = 64u << 20;
constexpr int DOWNLOADS = 200;
constexpr int SHORT_REQUESTS = 10000;
constexpr int SHORT_CLIENTS = 40;
const std::string SECRET = "outside-the-shared-folder-7f3a";
const std::string SMALL = "a small file, served ten thousand times\n";

// The i-th of the 200 ranges: spread over the whole file, of lengths from 1 byte to 3 MiB, a
// few open-ended, a few whole-file.
struct Range {
    std::string header;  // empty: no Range header
    std::uint64_t start;
    std::uint64_t end;  // inclusive
};

Range range_for(int i) {
    // Seeded from i alone and reduced with a plain remainder, so job i asks for the same range in
    // every run and a failure can be repeated.
    std::mt19937_64 engine(static_cast<std::uint64_t>(i) * 7919u + 1u);
    // Jobs 0, 50, 100 and 150 send no Range header and expect 200; the other jobs expect 206.
    if (i % 50 == 0) {
        return {"", 0, BIG_SIZE - 1};
    }
    const std::uint64_t start = engine() % BIG_SIZE;
    if (i % 25 == 1) {
        return {"bytes=" + std::to_string(start) + "-", start, BIG_SIZE - 1};
    }
    // Jobs whose number ends in 2 ask for a single byte, so start and end are equal.
    const std::uint64_t length = i % 10 == 2 ? 1 : 1 + engine() % (3u << 20);
    const std::uint64_t asked_end = start + length - 1;  // may lie beyond the end
    // The header keeps the end as asked, while the expected end is cut to the last byte: start
    // 67108854 with length 100 asks up to 67108953, but end becomes 67108863 and 10 bytes are
    // expected.
    return {"bytes=" + std::to_string(start) + "-" + std::to_string(asked_end), start,
            std::min<std::uint64_t>(asked_end, BIG_SIZE - 1)};
}

}  // namespace

// Both tests share one server and one folder, set up once, so each test marks the log first and
// judges only the records that follow.
class DownloadsLoadTest : public QObject {
    Q_OBJECT

    std::unique_ptr<LogCapture> log_;
    TempTree outer_;
    fs::path shared_;
    std::string big_;
    std::unique_ptr<ServerFixture> server_;

private Q_SLOTS:
    void initTestCase() {
        log_ = std::make_unique<LogCapture>();
        // The secret lies next to the shared folder, so /../secret.txt would reach a real file if
        // the server followed it; without that file a 404 would prove nothing.
        outer_.write("secret.txt", SECRET);
        shared_ = outer_.mkdir("share");
        big_ = random_bytes(BIG_SIZE, 42);
        outer_.write("share/big.bin", big_);
        outer_.write("share/small.txt", SMALL);
        for (int i = 0; i < 30; ++i) {
            outer_.write("share/dir/entry-" + std::to_string(i) + ".txt", "x");
        }
        server_ = std::make_unique<ServerFixture>(shared_);
    }

    void cleanupTestCase() {
        // The server goes first, so that what it logs while ending still finds the capture in
        // place.
        server_.reset();
        log_.reset();
    }

    void concurrent_ranges_of_one_file() {
        DialogRecorder boxes;
        const auto mark = log_->mark();
        Failures failures;
        std::atomic<std::uint64_t> bytes{0};
        // Every client is connected and has sent its request before any of them reads.
        Gate all_asked(DOWNLOADS);
        // One thread per job is required: each job stops at the gate until all 200 have arrived,
        // so with fewer threads those waiting would keep the rest from starting.
        run_parallel(
            DOWNLOADS, DOWNLOADS,
            [&](int i) {
                const Range range = range_for(i);
                SlowClient client(server_->port());
                client.send(request("GET", "/big.bin",
                                    range.header.empty()
                                        ? std::vector<std::string>{}
                                        : std::vector<std::string>{"Range: " + range.header}));
                all_asked.arrive_and_wait();
                const RawResponse head = client.read_head();
                std::string body;
                const End end = client.read_to_end(body);
                bytes += body.size();
                const int expected_code = range.header.empty() ? 200 : 206;
                // Both ends are inclusive, hence the 1: bytes 5 to 5 are one byte.
                const std::uint64_t length = range.end - range.start + 1;
                const std::string* announced = head.header("Content-Length");
                // Jobs report by throwing, because a check macro would only return from the
                // lambda. The way the transfer ended is checked too, so a right header followed by
                // a broken connection still fails.
                if (head.code != expected_code || announced == nullptr ||
                    *announced != std::to_string(length) || end != End::Clean) {
                    throw std::runtime_error(range.header + ": " + head.status_line + ", " +
                                             std::to_string(body.size()) + " bytes, " +
                                             end_name(end));
                }
                if (!range.header.empty()) {
                    const std::string* content_range = head.header("Content-Range");
                    // Built from the cut end, not the one asked for: bytes 100 to 199 give "bytes
                    // 100-199/67108864".
                    const std::string wanted = "bytes " + std::to_string(range.start) + "-" +
                                               std::to_string(range.end) + "/" +
                                               std::to_string(BIG_SIZE);
                    if (content_range == nullptr || *content_range != wanted) {
                        throw std::runtime_error(range.header + ": Content-Range " +
                                                 (content_range ? *content_range : "missing"));
                    }
                }
                // The view spares each job a copy of the expected part; a body of the wrong length
                // differs here as well.
                if (body != std::string_view(big_).substr(range.start, length)) {
                    throw std::runtime_error(range.header + ": the bytes differ from the file");
                }
            },
            failures);
        QVERIFY2(failures.count() == 0, qPrintable(failures.texts().join('\n')));
        qInfo("%d downloads, %llu bytes compared", DOWNLOADS,
              static_cast<unsigned long long>(bytes.load()));
        const QStringList records = log_->since(mark);
        QCOMPARE(errors_in(records), QStringList{});
        // Stopping the pattern at "20" counts both 200 and 206, and exactly one access record per
        // download is expected.
        QCOMPARE(count_containing(records, "\"GET /big.bin HTTP/1.0\" 20"), DOWNLOADS);
        QCOMPARE(boxes.settle(), QStringList{});
    }

    // Every answer is the right one; none carries a byte from outside the shared folder.
    void short_requests_with_connection_close() {
        DialogRecorder boxes;
        const auto mark = log_->mark();
        struct Case {
            std::string target;
            int code;
            std::string body;  // compared when not empty
        };
        // Jobs walk the table by i modulo 10, so each row is asked for 1000 times and the three
        // equal rows make 3000 plain downloads.
        const std::vector<Case> cases = {
            {"/small.txt", 200, SMALL},
            {"/small.txt", 200, SMALL},
            {"/small.txt", 200, SMALL},
            {"/dir/", 200, ""},
            {"/dir", 301, ""},
            {"/missing.txt", 404, ""},
            {"/../secret.txt", 404, ""},
            {"/%2e%2e/secret.txt", 404, ""},
            {"/dir/../../secret.txt", 404, ""},
            {"/..%2f..%2fsecret.txt", 404, ""},
        };
        Failures failures;
        run_parallel(
            SHORT_REQUESTS, SHORT_CLIENTS,
            [&](int i) {
                const Case& c = cases[static_cast<std::size_t>(i) % cases.size()];
                const RawResponse answer = RawClient::exchange(
                    server_->port(),
                    request("GET", c.target, {"Host: 127.0.0.1", "Connection: close"}));
                const std::string* length = answer.header("Content-Length");
                // Content-Length must match the body for redirects and errors too, and the secret
                // is searched for in the raw answer, so one in a header would also count.
                if (answer.code != c.code || length == nullptr ||
                    *length != std::to_string(answer.body.size()) ||
                    (!c.body.empty() && answer.body != c.body) ||
                    answer.raw.find(SECRET) != std::string::npos) {
                    throw std::runtime_error(c.target + ": " + answer.status_line + ", " +
                                             std::to_string(answer.body.size()) + " bytes");
                }
            },
            failures);
        QVERIFY2(failures.count() == 0, qPrintable(QString::number(failures.count()) +
                                                   " failed:\n" + failures.texts().join('\n')));
        const QStringList records = log_->since(mark);
        QCOMPARE(errors_in(records), QStringList{});
        QCOMPARE(count_containing(records, " HTTP/1.0\" "), SHORT_REQUESTS);
        QCOMPARE(boxes.settle(), QStringList{});
    }
};

QTEST_GUILESS_MAIN(DownloadsLoadTest)
#include "test_downloads.moc"
