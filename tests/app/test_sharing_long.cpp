// Sharing whose tunnel client always fails: the supervisor's five attempts with the product's
// 5-second pauses take about 20 seconds.
#include "AppTestSupport.h"
#include "fixtures/FakeCloudflared.h"
#include "server/ServerThread.h"
#include "support/LogCapture.h"
#include "support/RawClient.h"
#include "support/TempTree.h"
#include "tunnel/CloudflaredThread.h"

#include <QtTest>

#include <filesystem>
#include <memory>

using namespace pelquin;
using namespace pelquin::test;
namespace fs = std::filesystem;

class SharingLongTest : public QObject {
    Q_OBJECT

    TempTree home_;
    TempTree work_;

private Q_SLOTS:
    void initTestCase() {
        log_below_home(home_.root());
        const fs::path source = qEnvironmentVariable("PELQUIN_TEST_SOURCE_DIR").toStdString();
        fs::copy_file(source / "icon.ico", work_.root() / "icon.ico");
        QVERIFY(QDir::setCurrent(QString::fromStdString(work_.root().string())));
    }

    // The window keeps its sharing state, the folder stays served on the loopback port, and the
    // user hears of it in two boxes; Stop then ends the server.
    void tunnel_given_up() {
        const TempTree shared;
        shared.write("a.txt", "served all the same");
        const FakeCloudflared fake("err cannot reach the edge\nexit 1\n");
        TestWindow window(fake.folder());
        AnsweredBoxes boxes;
        window.dir_input->setText(QString::fromStdString(shared.root().string()));
        window.start_button->click();
        const QString message =
            "Error: Failed to establish Cloudflare tunnel after maximum retries";
        QTRY_COMPARE_WITH_TIMEOUT(boxes.texts(), QStringList({message, message}), 60000);
        QCOMPARE(fake.runs(), 5);
        QVERIFY(!window.cloudflared_thread->isRunning());
        QCOMPARE(form_state(window), QString("start off, stop on, copy on, link ''"));

        const std::string port = fake.args().back().substr(std::string("http://127.0.0.1:").size());
        const auto answer = RawClient::exchange(static_cast<unsigned short>(std::stoi(port)),
                                                request("GET", "/a.txt"));
        QCOMPARE(answer.body, std::string("served all the same"));

        window.stop_button->click();
        QCOMPARE(form_state(window), QString("start on, stop off, copy off, link ''"));
        QVERIFY(server_can_listen(std::stoi(port)));
        QCOMPARE(boxes.shown.size(), std::size_t{2});
    }
};

QTEST_MAIN(SharingLongTest)
#include "test_sharing_long.moc"
