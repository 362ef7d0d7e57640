/*
 * Checks the main window's contents and behaviour in-process: the form, the folder rule, message
 * boxes, log records, style sheets and icon. Qt Test calls initTestCase once to set up the log and
 * the working folder, then init and cleanup give each test a fresh window. Tests that look at
 * messages open a LogTail and an AnsweredBoxes before acting, then compare what was shown with
 * what was logged. The slots whose names end in _data supply rows to the test of the same name.
 * The working folder is process-wide and set only once, so a test that changes it has to restore
 * it.
 */
#include "AppTestSupport.h"
#include "app/MainApplication.h"
#include "app/MessageBox.h"
#include "errors/error_handler.h"
#include "support/LogCapture.h"
#include "support/TempTree.h"

#include <QCheckBox>
#include <QFrame>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QPushButton>
#include <QTabWidget>
#include <QtTest>

#include <filesystem>
#include <memory>
#include <vector>

using namespace pelquin;
using pelquin::test::AnsweredBoxes;
namespace fs = std::filesystem;

namespace {

// The Home page's widgets from top to bottom, rows read left to right.
void describe(QLayout* layout, QStringList& out) {
    // Recurses at the place where a nested layout occurs, so a row's widgets land in the list
    // between the widgets above and below it. For example, the folder row gives "QLineEdit" and
    // then "QPushButton Browse".
    for (int i = 0; i < layout->count(); ++i) {
        QLayoutItem* item = layout->itemAt(i);
        if (item->layout() != nullptr) {
            describe(item->layout(), out);
        } else if (auto* label = qobject_cast<QLabel*>(item->widget())) {
            // Labels and buttons are recorded with their text, so a changed caption fails the
            // comparison as much as a changed order.
            out << "label " + label->text();
        } else if (auto* button = qobject_cast<QAbstractButton*>(item->widget())) {
            // QAbstractButton covers push buttons and check boxes alike; the class name keeps them
            // apart in the list.
            out << QString(item->widget()->metaObject()->className()) + " " + button->text();
        } else if (item->widget() != nullptr) {
            // Other widgets give their class name alone. A line edit therefore reads "QLineEdit",
            // and home_form_in_order tells the four of them apart by pointer.
            out << item->widget()->metaObject()->className();
        } else if (item->spacerItem() != nullptr) {
            // A spacer item has neither layout nor widget, so it is reached last.
            out << "stretch";
        }
    }
}

}  // namespace

// Keeps one window per test and one log for the whole run. Because the log goes on growing, tests
// read it through a LogTail that they open themselves.
class WindowTest : public QObject {
    Q_OBJECT

    test::TempTree home_;
    // Working folder of the process during the tests, with a copy of icon.ico in it.
    test::TempTree work_;
    fs::path log_;
    // Held by pointer so that cleanup can destroy it and init can build the next one, which keeps
    // typed text and button states from leaking between tests.
    std::unique_ptr<MainApplication> window_;

private Q_SLOTS:
    // The log has to be redirected and the icon copied before init builds the first window.
    void initTestCase() {
        log_ = test::log_below_home(home_.root());
        const fs::path source = qEnvironmentVariable("PELQUIN_TEST_SOURCE_DIR").toStdString();
        fs::copy_file(source / "icon.ico", work_.root() / "icon.ico");
        // Set once for all tests, unlike a per-test setup; missing_icon_is_no_error therefore puts
        // the folder back itself.
        QVERIFY(QDir::setCurrent(QString::fromStdString(work_.root().string())));
    }

    void init() { window_ = std::make_unique<MainApplication>(); }
    // Destroys the window even when the test has failed, since Qt Test calls cleanup after each
    // test function and each data row.
    void cleanup() { window_.reset(); }

    void window_settings() {
        QCOMPARE(window_->windowTitle(), QString("pelquin"));
        // Read before the window is shown, so a window manager has had no chance to move or resize
        // it.
        QCOMPARE(window_->geometry(), QRect(100, 100, 800, 600));
        QCOMPARE(window_->tab_widget->count(), 1);
        QCOMPARE(window_->tab_widget->tabText(0), QString("Home"));
        QCOMPARE(window_->tab_widget->currentIndex(), 0);
    }

    void home_form_in_order() {
        QStringList form;
        // Only the page's own layout is walked; the sidebar lies outside the tab widget and has
        // its own test.
        describe(window_->tab_widget->widget(0)->layout(), form);
        QCOMPARE(form,
                 QStringList({"label Username:", "QLineEdit", "label Password:", "QLineEdit",
                              "label Folder to Share:", "QLineEdit", "QPushButton Browse",
                              "QCheckBox Use Authentication", "QPushButton Start Sharing Files",
                              "QPushButton Stop Sharing Files", "label Link to share files:",
                              "QLineEdit", "QPushButton Copy URL", "stretch"}));
        // The named fields are those widgets, in that order.
        const auto* page = window_->tab_widget->widget(0);
        // Compares pointers, not contents: each public field must be the very widget on the page,
        // and a swap of two fields would fail although the list above would still match.
        const auto edits = page->findChildren<QLineEdit*>();
        QCOMPARE(edits, QList<QLineEdit*>({window_->username_input, window_->password_input,
                                           window_->dir_input, window_->tunnel_url_input}));
    }

    void initial_states() {
        QVERIFY(window_->username_input->text().isEmpty());
        QVERIFY(window_->password_input->text().isEmpty());
        QVERIFY(window_->dir_input->text().isEmpty());
        QVERIFY(window_->tunnel_url_input->text().isEmpty());
        QVERIFY(!window_->auth_checkbox->isChecked());
        QVERIFY(window_->browse_button->isEnabled());
        // With no folder entered there is nothing to share, so only this button begins disabled;
        // Stop and Copy begin enabled.
        QVERIFY(!window_->start_button->isEnabled());
        QVERIFY(window_->stop_button->isEnabled());
        QVERIFY(window_->copy_url_button->isEnabled());
    }

    // Each row may type a text, set one from code, or do both. "enabled" is the state expected
    // after the last change.
    void folder_rule_data() {
        QTest::addColumn<QString>("typed");
        QTest::addColumn<QString>("set");  // as "Browse" sets it; applied after the typing
        QTest::addColumn<bool>("enabled");
        // A null QString in the "set" column means that setText is not called at all, so the typed
        // text stays as it is.
        QTest::newRow("typed folder") << "/srv/share" << QString() << true;
        QTest::newRow("one character") << "x" << QString() << true;
        // Surrounding blanks do not matter as long as something else remains: "  docs  " enables
        // the button, while three blanks alone do not.
        QTest::newRow("blanks around a name") << "  docs  " << QString() << true;
        QTest::newRow("blanks only") << "   " << QString() << false;
        // Set from code rather than typed, as pressing Tab moves the keyboard focus and adds no
        // character to a line edit.
        QTest::newRow("tabs and blanks") << QString() << "\t \t" << false;
        QTest::newRow("set by browse") << QString() << "/home/user/Pictures" << true;
        QTest::newRow("typed, then cleared") << "/srv/share"
                                             << "" << false;
        QTest::newRow("typed, then blanks") << "/srv/share"
                                            << "  " << false;
    }

    void folder_rule() {
        QFETCH(QString, typed);
        QFETCH(QString, set);
        QFETCH(bool, enabled);
        QTest::keyClicks(window_->dir_input, typed);
        // Makes sure that the keys really arrived, so the result below is not judged on an empty
        // field.
        QCOMPARE(window_->dir_input->text(), typed);
        if (!set.isNull()) {
            window_->dir_input->setText(set);
        }
        // The button has to follow both ways of changing the field. QLineEdit emits textEdited for
        // user input only, so a rule tied to that signal would miss the rows that use setText.
        QCOMPARE(window_->start_button->isEnabled(), enabled);
    }

    void password_is_masked_and_link_read_only() {
        QTest::keyClicks(window_->password_input, "secret");
        QCOMPARE(window_->password_input->echoMode(), QLineEdit::Password);
        QCOMPARE(window_->password_input->text(), QString("secret"));
        // The field keeps the real text for the program, and only the displayed form is masked.
        QVERIFY(!window_->password_input->displayText().contains("secret"));

        const QString link = "https://abc-def.trycloudflare.com";
        // Read-only stops the keyboard but not setText, which is how the link gets into the field.
        // The typed keys below must leave it unchanged.
        window_->tunnel_url_input->setText(link);
        QTest::keyClicks(window_->tunnel_url_input, "typed");
        QCOMPARE(window_->tunnel_url_input->text(), link);
        // Selecting still works in a read-only field, so the link can also be copied by hand.
        window_->tunnel_url_input->selectAll();
        QCOMPARE(window_->tunnel_url_input->selectedText(), link);
    }

    // Both rows show the same box and differ only in the log: an error object brings its own code,
    // PORT_ERROR, while plain text is logged as UNKNOWN_ERROR.
    void error_display_data() {
        QTest::addColumn<bool>("as_text");
        QTest::addColumn<QString>("log_line");
        QTest::newRow("PelquinError") << false << "ERROR - PORT_ERROR: No free port, sorry.";
        QTest::newRow("plain text") << true << "ERROR - UNKNOWN_ERROR: No free port, sorry.";
    }

    void error_display() {
        QFETCH(bool, as_text);
        QFETCH(QString, log_line);
        const QString message = "No free port, sorry.";
        // Opened before the call, so records() holds just what this row writes and nothing from
        // earlier tests.
        const test::LogTail tail(log_);
        AnsweredBoxes boxes;
        if (as_text) {
            // Picks the call by argument type: a QString here, a PelquinError in the other branch.
            window_->show_error_dialog(message);
        } else {
            window_->show_error_dialog(PelquinError("PORT_ERROR", message.toStdString()));
        }
        QCOMPARE(boxes.shown.size(), std::size_t{1});
        QCOMPARE(boxes.shown[0].title, QString("Error"));
        QCOMPARE(boxes.shown[0].text, message);
        QCOMPARE(boxes.shown[0].icon, MessageBox::Icon::Critical);
        // The box must belong to this window. The parent is held in a guarded pointer, hence
        // data() for the comparison.
        QCOMPARE(boxes.shown[0].parent.data(), window_.get());
        QCOMPARE(tail.records(), QStringList{log_line});
    }

    // The window is the display callback of the guard from the moment it exists.
    void guarded_failure_reaches_the_window() {
        const test::LogTail tail(log_);
        AnsweredBoxes boxes;
        // No window is passed in; the box can appear only through the callback that the window has
        // registered.
        ErrorHandler::handle_error("UI_INTERACTION_ERROR",
                                   [] { throw std::runtime_error("clipboard gone"); });
        // The user reads this general sentence. The exception's own text, "clipboard gone", goes
        // to the log alone.
        const QString message = "An error occurred while performing this action. Please try again.";
        QCOMPARE(boxes.shown.size(), std::size_t{1});
        QCOMPARE(boxes.shown[0].text, message);
        QCOMPARE(boxes.shown[0].parent.data(), window_.get());
        // One failure leaves three records in this order: the code with the exception's text, the
        // exception's type with its text, and the code again with the sentence shown to the user.
        QCOMPARE(tail.records(), QStringList({"ERROR - UI_INTERACTION_ERROR: clipboard gone",
                                              "std::runtime_error: clipboard gone",
                                              "ERROR - UI_INTERACTION_ERROR: " + message}));
    }

    void success_is_logged_after_the_box_is_dismissed() {
        const test::LogTail tail(log_);
        QStringList logged_while_open;
        // The callback runs while the box is being answered, so it captures the log as it stands
        // before the box is dismissed. An empty copy here and one record afterwards prove the
        // order.
        AnsweredBoxes boxes([&] { logged_while_open = tail.records(); });
        window_->show_success_message("Tunnel URL copied to clipboard");
        QCOMPARE(boxes.shown.size(), std::size_t{1});
        QCOMPARE(boxes.shown[0].title, QString("Success"));
        QCOMPARE(boxes.shown[0].text, QString("Tunnel URL copied to clipboard"));
        QCOMPARE(boxes.shown[0].icon, MessageBox::Icon::Information);
        QCOMPARE(boxes.shown[0].parent.data(), window_.get());
        QVERIFY(logged_while_open.isEmpty());
        QCOMPARE(tail.records(), QStringList{"INFO - Success: Tunnel URL copied to clipboard"});
    }

    void update_status_changes_nothing() {
        window_->show();
        QVERIFY(QTest::qWaitForWindowExposed(window_.get()));
        // Taken only once the window is exposed, so a late first layout cannot make the two
        // pictures differ.
        const QImage before = window_->grab().toImage();
        const test::LogTail tail(log_);
        window_->update_status("Status: Not running");
        QCOMPARE(window_->grab().toImage(), before);
        // The call must leave no trace in the log either.
        QVERIFY(tail.records().isEmpty());
    }

    void style_sheet_text() {
        // Compared as one complete string, so spaces, blank lines and the order of the rules count
        // too. A deliberate style change has to be made here as well.
        const QString expected =
            "QMainWindow, QWidget {\n"
            "    background-color: #FFFFFF;\n"
            "    color: #333333;\n"
            "    font-family: Helvetica, sans-serif;\n"
            "}\n\n"
            "QPushButton {\n"
            "    background-color: #FFFFFF;\n"
            "    color: #333333;\n"
            "    border: 1px solid #CCCCCC;\n"
            "    padding: 5px 10px;\n"
            "    border-radius: 3px;\n"
            "    font-size: 14px;\n"
            "}\n\n"
            "QPushButton:hover {\n"
            "    background-color: #E6E6E6;\n"
            "}\n\n"
            "QPushButton:disabled {\n"
            "    background-color: #CCCCCC;\n"
            "    color: #666666;\n"
            "}\n\n"
            "QLineEdit {\n"
            "    background-color: #FFFFFF;\n"
            "    border: 1px solid #CCCCCC;\n"
            "    padding: 5px;\n"
            "    border-radius: 3px;\n"
            "    font-size: 14px;\n"
            "}\n\n"
            "QLabel {\n"
            "    color: #333333;\n"
            "    font-size: 14px;\n"
            "}\n\n"
            "QCheckBox {\n"
            "    spacing: 5px;\n"
            "    font-size: 14px;\n"
            "}\n\n"
            "QCheckBox::indicator {\n"
            "    width: 18px;\n"
            "    height: 18px;\n"
            "}\n\n"
            "QTabWidget::pane {\n"
            "    border: none;\n"
            "}\n\n"
            "QTabBar::tab {\n"
            "    background: #E6E6E6;\n"
            "    color: #333333;\n"
            "    padding: 8px 12px;\n"
            "    margin-right: 2px;\n"
            "    border-top-left-radius: 3px;\n"
            "    border-top-right-radius: 3px;\n"
            "}\n\n"
            "QTabBar::tab:selected {\n"
            "    background: #FFFFFF;\n"
            "    border-bottom: 2px solid #333333;\n"
            "}\n";
        QCOMPARE(ModernUI::get_stylesheet(), expected);
        // Checks that the window applies the sheet unaltered, besides get_stylesheet returning it.
        QCOMPARE(window_->styleSheet(), expected);
    }

    void sidebar_and_logo_card() {
        // These widgets have no public fields here and are found by object name, so renaming one
        // makes findChild return null.
        const auto* sidebar = window_->findChild<QFrame*>("sidebar");
        const auto* card = window_->findChild<QFrame*>("logo_container");
        const auto* logo = window_->findChild<QLabel*>("logo_text");
        const auto* name = window_->findChild<QLabel*>("app_name");
        // Stops the test before a null pointer is used below.
        QVERIFY(sidebar && card && logo && name);
        QCOMPARE(sidebar->styleSheet(),
                 QString("background-color: #333333;\nmax-width: 200px;\nmin-width: 200px;\n"));
        QCOMPARE(card->styleSheet(),
                 QString("background-color: #FFFFFF;\nborder-radius: 10px;\npadding: 10px;\n"));
        QCOMPARE(logo->text(), QString("PV"));
        QCOMPARE(logo->styleSheet(),
                 QString("font-size: 32px;\nfont-weight: bold;\ncolor: #000000;\n"));
        QCOMPARE(name->text(), QString("pelquin"));
        QCOMPARE(name->styleSheet(), QString("color: #000000;\nfont-size: 12px;\nfont-weight: "
                                             "bold;\nmargin-top: 10px;\n"));
        QCOMPARE(logo->alignment(), Qt::AlignCenter);
        QCOMPARE(name->alignment(), Qt::AlignCenter);
        QCOMPARE(sidebar->layout()->contentsMargins(), QMargins(20, 20, 20, 20));
        QCOMPARE(card->parentWidget(), sidebar);

        // The geometry of child widgets is settled only when the layout runs for a shown window.
        window_->show();
        QVERIFY(QTest::qWaitForWindowExposed(window_.get()));
        // The sidebar takes the fixed 200 pixels of width and the full height of 600.
        QCOMPARE(sidebar->geometry(), QRect(0, 0, 200, 600));
        // The top margin is 20, and one more pixel is tolerated, so a top edge of up to 21 passes.
        QVERIFY(card->geometry().top() <= 20 + 1);  // the card sits at the top
        // The content area gets the rest of the width: 800 - 200 = 600.
        QCOMPARE(window_->tab_widget->parentWidget()->geometry().width(), 600);
    }

    void icon_from_the_working_folder() {
        // init built this window with icon.ico in the working folder, so both the window's own
        // icon and the app_icon field must be filled.
        QVERIFY(!window_->windowIcon().isNull());
        QVERIFY(!window_->app_icon.isNull());
        const auto sizes = window_->windowIcon().availableSizes();
        // The icon file has to offer at least these square sizes; further ones do no harm. On
        // failure the message names the size that is absent.
        for (const int side : {16, 32, 48, 256}) {
            QVERIFY2(sizes.contains(QSize(side, side)), qPrintable(QString::number(side)));
        }
    }

    void missing_icon_is_no_error() {
        const test::TempTree empty;
        // Remembered because the folder belongs to the whole process and is not set again before
        // the next test.
        const QString here = QDir::currentPath();
        QVERIFY(QDir::setCurrent(QString::fromStdString(empty.root().string())));
        const test::LogTail tail(log_);
        // A second window beside window_, built while the empty folder is current.
        const MainApplication window;
        // Goes back before the checks, as a failing QVERIFY returns at once and would leave later
        // windows without their icon.
        QDir::setCurrent(here);
        QVERIFY(window.windowIcon().isNull());
        QVERIFY(tail.records().isEmpty());
    }
};

// Supplies main() with a QApplication, which widgets need, and runs the slots of the class.
QTEST_MAIN(WindowTest)
#include "test_window.moc"
