// The sharing controller without a tunnel client: the start's checks, the port probe, the look-up
// of the client, "Copy URL", "Browse" and a stop with nothing running.
#include "AppTestSupport.h"
#include "support/LogCapture.h"
#include "support/TempTree.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QtTest>

#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>

using namespace pelquin;
using namespace pelquin::test;
namespace fs = std::filesystem;

namespace {

// The expected texts are spelled as press_start() returns them, with the error type taken from the
// log record and the rest from the box. A change of type fails a row just as a change of wording
// does.
const QString CREDENTIALS =
    "AUTHENTICATION_ERROR: Username and password are required when authentication is enabled.";
const QString COLON = "AUTHENTICATION_ERROR: The user name must not contain ':'.";
const QString NO_CLIENT =
    "CLOUDFLARE_CONNECTION_ERROR: Cloudflared executable not found. Please ensure it's in the "
    "same directory as the application.";
const QString NO_PORT =
    "PORT_ERROR: Unable to find an available port. Please close some applications and try again.";

// Quotes the folder exactly as it was typed: an empty text gives '' and a leading blank stays
// inside the quotes.
QString missing_folder(const QString& folder) {
    return "DIRECTORY_ACCESS_ERROR: The selected directory '" + folder +
           "' does not exist or is not accessible.";
}

QString path_text(const fs::path& path) {
    return QString::fromStdString(path.string());
}

}  // namespace

// The trees and the log path are set up once and serve all tests, while the window is made anew
// for each test function and data row. The window is declared after the trees, so it would also be
// destroyed before them.
class ControllerTest : public QObject {
    Q_OBJECT

    TempTree home_;
    TempTree work_;       // the working folder, with a folder "docs" and a file "notes.txt"
    TempTree resources_;  // no tunnel client in it
    fs::path log_;
    std::unique_ptr<TestWindow> window_;

    // Sets the fields from code rather than by keys. QLineEdit::setText emits textChanged but not
    // textEdited, so a test about what typing does has to use QTest::keyClicks instead.
    void fill_form(bool auth, const QString& user, const QString& password, const QString& folder) {
        window_->auth_checkbox->setChecked(auth);
        window_->username_input->setText(user);
        window_->password_input->setText(password);
        window_->dir_input->setText(folder);
    }

    // One press of "Start Sharing Files": the box it showed as "<type>: <text>", from the
    // error display's log line, which names the error type.
    QString press_start() {
        // The tail has to exist before the click, because the record looked for below is written
        // while the click is handled.
        const LogTail tail(log_);
        // Installs its own answer and passes an empty one to MessageBox when it goes out of scope.
        // A caller that holds an AnsweredBoxes should therefore read it before calling
        // press_start(), as it records nothing afterwards.
        AnsweredBoxes boxes;
        window_->start_button->click();
        // No box, or several, comes back as text such as "0 boxes". The caller's comparison then
        // fails with a readable message, and shown[0] below is sure to exist.
        if (boxes.shown.size() != 1) {
            return QString("%1 boxes").arg(boxes.shown.size());
        }
        const QString text = boxes.shown[0].text;
        for (const QString& record : tail.records()) {
            // The prefix "ERROR - " is 8 characters long, so mid(8) turns "ERROR - PORT_ERROR:
            // Unable ..." into "PORT_ERROR: Unable ...". Matching the end of the record against
            // the box text ties the type to this very box.
            if (record.startsWith("ERROR - ") && record.endsWith(": " + text)) {
                return record.mid(8);
            }
        }
        return "no log line for " + text;
    }

private Q_SLOTS:
    // The source folder is used before the working folder changes, so a relative
    // PELQUIN_TEST_SOURCE_DIR still resolves. The change comes last because the rows "docs",
    // "notes.txt" and "docs-link" are relative names that resolve against it.
    void initTestCase() {
        log_ = log_below_home(home_.root());
        const fs::path source = qEnvironmentVariable("PELQUIN_TEST_SOURCE_DIR").toStdString();
        fs::copy_file(source / "icon.ico", work_.root() / "icon.ico");
        work_.mkdir("docs");
        work_.write("notes.txt", "a file, not a folder");
        fs::create_directory_symlink(work_.root() / "docs", work_.root() / "docs-link");
        QVERIFY(QDir::setCurrent(path_text(work_.root())));
    }

    // A new window keeps a ticked box or typed text from leaking into the next row. It looks for
    // the client in resources_, so a start that gets that far ends with NO_CLIENT.
    void init() { window_ = std::make_unique<TestWindow>(resources_.root()); }
    void cleanup() { window_.reset(); }

    // The rows fix the order of the checks as well as their texts: empty credentials first, then
    // ':' in the user name, then the folder. Rows with two mistakes show which one is reported.
    void start_checks_data() {
        QTest::addColumn<bool>("auth");
        QTest::addColumn<QString>("user");
        QTest::addColumn<QString>("password");
        QTest::addColumn<QString>("folder");
        QTest::addColumn<QString>("shown");
        const QString docs = path_text(work_.root() / "docs");
        const QString gone = path_text(work_.root() / "gone");
        // A start that passes every check of the form ends at the missing tunnel client.
        QTest::newRow("auth, empty user name") << true << ""
                                               << "pw" << docs << CREDENTIALS;
        QTest::newRow("auth, empty password") << true << "ann"
                                              << "" << docs << CREDENTIALS;
        QTest::newRow("auth, both empty, folder missing too") << true << ""
                                                              << "" << gone << CREDENTIALS;
        // Blanks count as typed text. Neither the password nor the user name is trimmed before the
        // check for empty.
        QTest::newRow("auth, password of blanks") << true << "ann"
                                                  << "   " << docs << NO_CLIENT;
        QTest::newRow("auth, user name of blanks") << true << "  "
                                                   << "pw" << docs << NO_CLIENT;
        QTest::newRow("auth, ':' in the user name") << true << "ann:x"
                                                    << "pw" << docs << COLON;
        // The folder is missing as well, yet the ':' is reported, so the user name is checked
        // before the folder.
        QTest::newRow("auth, ':' alone") << true << ":"
                                         << "pw" << gone << COLON;
        // Here the name holds a ':' and the password is empty. The empty password wins, which puts
        // that check ahead of the one for ':'.
        QTest::newRow("auth, ':' and no password") << true << ":"
                                                   << "" << docs << CREDENTIALS;
        QTest::newRow("no auth, nothing typed") << false << ""
                                                << "" << docs << NO_CLIENT;
        // With authentication off the user name is not looked at, so a ':' in it does no harm.
        QTest::newRow("no auth, ':' in the user name") << false << "a:b"
                                                       << "" << docs << NO_CLIENT;
        QTest::newRow("no auth, folder missing") << false << ""
                                                 << "" << gone << missing_folder(gone);
        QTest::newRow("empty folder text") << false << ""
                                           << ""
                                           << "" << missing_folder("");
        // The name exists in the working folder but is a file, so a check for mere existence would
        // wrongly let it pass.
        QTest::newRow("a file named as the folder") << false << ""
                                                    << ""
                                                    << "notes.txt" << missing_folder("notes.txt");
        QTest::newRow("blanks around the folder, not trimmed")
            << false << ""
            << ""
            << " " + docs << missing_folder(" " + docs);
        QTest::newRow("relative folder") << false << ""
                                         << ""
                                         << "docs" << NO_CLIENT;
        QTest::newRow("link to a folder") << false << ""
                                          << ""
                                          << "docs-link" << NO_CLIENT;
    }

    // Each failed start shows exactly one box, starts nothing and leaves the buttons alone.
    void start_checks() {
        QFETCH(bool, auth);
        QFETCH(QString, user);
        QFETCH(QString, password);
        QFETCH(QString, folder);
        QFETCH(QString, shown);
        fill_form(auth, user, password, folder);
        // QAbstractButton::click() does nothing on a disabled button. Without this line a row with
        // an empty folder could come back as "0 boxes" instead of reaching the check.
        window_->start_button->setEnabled(true);  // an empty folder text after a stop, too
        // Taken after the button was enabled by hand, so that the comparison at the end sees just
        // what the failed start changed.
        const QString before = form_state(*window_);
        QCOMPARE(press_start(), shown);
        QVERIFY(!window_->server_thread);
        QVERIFY(!window_->cloudflared_thread);
        QCOMPARE(form_state(*window_), before);
    }

    // Holds the whole range, so the probe has nowhere to go. The upper limit is exclusive: with
    // 8000 and 9000 the last port tried is 8999. The sockets stay open until the test returns,
    // which takes one file descriptor per port.
    void every_port_taken() {
        std::vector<std::unique_ptr<HeldPort>> held;
        for (int port = MainApplication::START_PORT; port < MainApplication::MAX_PORT; ++port) {
            held.push_back(std::make_unique<HeldPort>(port));
            // A port held by some other program serves as well as one bound here, hence taken()
            // and not bound(). A bind that fails for another reason, such as a socket that could
            // not be created, still fails the test.
            QVERIFY2(held.back()->taken(), qPrintable(QString::number(port)));
        }
        // Records whether the limit itself could have been chosen. If it was free and the probe
        // still finds nothing, the limit is proved exclusive; if it was taken, the result says
        // nothing about it and the test warns.
        const bool limit_free = port_is_free(MainApplication::MAX_PORT);
        QCOMPARE(MainApplication::find_available_port(8000, 9000), std::nullopt);
        fill_form(false, "", "", path_text(work_.root() / "docs"));
        // The resource folder holds no client either, yet the port error is shown, so the port is
        // probed before the client is looked up. The rows expecting NO_CLIENT accordingly need a
        // free port in the range.
        QCOMPARE(press_start(), NO_PORT);
        QVERIFY(!window_->server_thread);
        if (!limit_free) {
            QWARN("port 9000 was taken by another program: its probe went unchecked");
        }
    }

    void taken_port_data() {
        QTest::addColumn<bool>("reuse");
        QTest::addColumn<bool>("listening");
        QTest::newRow("bound") << false << false;
        // A probe that set SO_REUSEADDR itself would share this one.
        QTest::newRow("bound with SO_REUSEADDR") << true << false;
        QTest::newRow("listening with SO_REUSEADDR") << true << true;
    }

    // The probe skips a taken port, takes the next, and leaves it free again.
    void taken_port() {
        QFETCH(bool, reuse);
        QFETCH(bool, listening);
        int port = 8000;
        // Looks for two neighbouring free ports, one to hold and one for the probe to find. If
        // 8000 is in use, the next pair tried is 8001 and 8002. Reaching 8998 means that no pair
        // was found.
        while (port < 8998 && !(port_is_free(port) && port_is_free(port + 1))) {
            ++port;
        }
        QVERIFY(port < 8998);
        {
            const HeldPort holder(port, reuse, listening);
            QVERIFY(holder.bound());
            // The end is exclusive. With port 8000 held, the range 8000 to 8001 contains just the
            // held port and gives nothing, while 8000 to 8002 gives 8001.
            QCOMPARE(MainApplication::find_available_port(port, port + 1), std::nullopt);
            QCOMPARE(MainApplication::find_available_port(port, port + 2), port + 1);
        }
        QVERIFY(!accepts_connections(port + 1));
        QVERIFY(HeldPort(port + 1).bound());  // the probe socket was closed
        // The holder is gone by now, so the port itself is no obstacle: an empty range yields
        // nothing even when its start is free.
        QCOMPARE(MainApplication::find_available_port(port, port), std::nullopt);
    }

    void client_look_up_data() {
        QTest::addColumn<QStringList>("present");  // a trailing "/" makes a folder
        QTest::addColumn<QString>("found");
        QTest::newRow("none") << QStringList() << QString();
        // Names that merely resemble a known one do not count, be it for another suffix, a capital
        // letter or another platform.
        QTest::newRow("other names only")
            << QStringList{"cloudflared.sh", "Cloudflared", "cloudflared-windows-amd64.exe"}
            << QString();
        QTest::newRow("linux build only")
            << QStringList{"cloudflared-linux-amd64"} << "cloudflared-linux-amd64";
        QTest::newRow("exe before the darwin builds")
            << QStringList{"cloudflared-darwin-arm64", "cloudflared.exe"} << "cloudflared.exe";
        // The order of preference decides, not the order in which the files were created: arm64 is
        // written first here and amd64 is still returned.
        QTest::newRow("amd64 before arm64")
            << QStringList{"cloudflared-darwin-arm64", "cloudflared-darwin-amd64"}
            << "cloudflared-darwin-amd64";
        QTest::newRow("all five") << MainApplication::CLOUDFLARED_NAMES() << "cloudflared";
        // The look-up asks whether an entry exists, not what kind it is. A folder called
        // "cloudflared" therefore wins over a real file later in the order.
        QTest::newRow("any kind of entry")
            << QStringList{"cloudflared/", "cloudflared.exe"} << "cloudflared";
    }

    void client_look_up() {
        QFETCH(QStringList, present);
        QFETCH(QString, found);
        const TempTree folder;
        for (QString name : present) {
            if (name.endsWith('/')) {
                // Drops the trailing slash, so "cloudflared/" makes a folder named "cloudflared".
                folder.mkdir(name.chopped(1).toStdString());
            } else {
                folder.write(name.toStdString(), "#!/bin/sh\n");
            }
        }
        const TestWindow window(folder.root());
        const auto path = window.get_cloudflared_path();
        if (found.isEmpty()) {
            QCOMPARE(path, std::nullopt);
        } else {
            QCOMPARE(path, std::optional<QString>(path_text(folder.root() / found.toStdString())));
        }
    }

    void resource_folder_data() {
        QTest::addColumn<QString>("application_dir");
        QTest::addColumn<QString>("resources");
        QTest::newRow("plain folder") << "/opt/pelquin"
                                      << "/opt/pelquin";
        QTest::newRow("macOS bundle") << "/Applications/pelquin.app/Contents/MacOS"
                                      << "/Applications/pelquin.app/Contents/Resources";
        // The mapping to Resources needs the ".app" folder above Contents. The ending
        // Contents/MacOS alone leaves the path as it is.
        QTest::newRow("folder named MacOS elsewhere") << "/opt/Contents/MacOS"
                                                      << "/opt/Contents/MacOS";
    }

    void resource_folder() {
        QFETCH(QString, application_dir);
        QFETCH(QString, resources);
        QCOMPARE(MainApplication::resource_folder_for(application_dir), resources);
    }

    void copy_without_an_address() {
        // A known text in the clipboard shows at the end that the refused copy did not overwrite
        // or clear it.
        QGuiApplication::clipboard()->setText("before");
        AnsweredBoxes boxes;
        window_->copy_url_button->click();
        QCOMPARE(boxes.texts(), QStringList{"Error: No tunnel URL available to copy"});
        QCOMPARE(QGuiApplication::clipboard()->text(), QString("before"));
    }

    void copy_the_address() {
        const QString url = "https://quiet-lake-1234.trycloudflare.com";
        window_->stop_button->click();  // disables "Copy URL"
        window_->set_tunnel_url(url);
        QCOMPARE(form_state(*window_), "start on, stop off, copy on, link '" + url + "'");
        // Opened after the stop and the new address, so that the exact comparison below covers
        // just the records of the copy.
        const LogTail tail(log_);
        AnsweredBoxes boxes;
        window_->copy_url_button->click();
        QCOMPARE(QGuiApplication::clipboard()->text(), url);
        QCOMPARE(boxes.texts(), QStringList{"Success: Tunnel URL copied to clipboard"});
        QCOMPARE(boxes.shown[0].icon, MessageBox::Icon::Information);
        QCOMPARE(tail.records(), QStringList{"INFO - Success: Tunnel URL copied to clipboard"});
    }

    void browse_data() {
        QTest::addColumn<QString>("chosen");
        QTest::addColumn<QString>("folder");
        QTest::addColumn<bool>("start_enabled");
        QTest::newRow("a folder chosen") << "/srv/share"
                                         << "/srv/share" << true;
        // An empty answer means the dialog was cancelled. The text typed earlier must survive, and
        // Start stays enabled because of it.
        QTest::newRow("cancelled") << ""
                                   << "typed before" << true;
    }

    void browse() {
        QFETCH(QString, chosen);
        QFETCH(QString, folder);
        QFETCH(bool, start_enabled);
        QTest::keyClicks(window_->dir_input, "typed before");
        const AnsweredFolderDialog dialog(chosen);
        AnsweredBoxes boxes;
        window_->browse_button->click();
        QCOMPARE(dialog.asked.size(), std::size_t{1});
        QCOMPARE(dialog.asked[0].caption, QString("Select Directory to Share"));
        QCOMPARE(dialog.asked[0].parent.data(), window_.get());
        QCOMPARE(window_->dir_input->text(), folder);
        QCOMPARE(window_->start_button->isEnabled(), start_enabled);
        QVERIFY(boxes.shown.empty());
    }

    void browse_fails() {
        // The explicit return type is needed: a lambda that does nothing but throw would be
        // deduced as returning void and would not fit FolderDialog::Answer. With this constructor
        // the requests are not recorded in asked.
        const AnsweredFolderDialog dialog(
            [](const FolderDialog::Request&) -> QString { throw std::runtime_error("no dialog"); });
        AnsweredBoxes boxes;
        window_->browse_button->click();
        QCOMPARE(boxes.texts(),
                 QStringList{"Error: The selected folder cannot be accessed. Please ensure you "
                             "have the necessary permissions and the folder exists."});
        QVERIFY(window_->dir_input->text().isEmpty());
    }

    // Nothing started: a stop only resets the form, however often it comes.
    void stop_with_nothing_running() {
        const LogTail tail(log_);
        AnsweredBoxes boxes;
        window_->stop_button->click();
        // Called directly because the first stop disabled the button, and a click on it would no
        // longer reach the code.
        window_->stop_server_and_tunnel();
        QVERIFY(boxes.shown.empty());
        QVERIFY(tail.records().isEmpty());
        QCOMPARE(form_state(*window_), QString("start on, stop off, copy off, link ''"));
        // The stop leaves Start enabled although the folder field is empty, so the press gets
        // through and is refused by the folder check. It also replaces the answer installed by
        // boxes, which is why that was examined first.
        QCOMPARE(press_start(), missing_folder(""));
        // Editing the folder applies the folder rule again.
        QTest::keyClicks(window_->dir_input, " ");
        // A single blank counts as no folder for the button, whereas the start itself does not
        // trim the text.
        QVERIFY(!window_->start_button->isEnabled());
    }
};

// The test class carries Q_OBJECT and lives in a .cpp file, so the generated moc code has to be
// included below, after the class is complete.
QTEST_MAIN(ControllerTest)
#include "test_controller.moc"
