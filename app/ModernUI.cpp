/*
 * Builds the main window and its form, and shows errors and success messages. The constructor
 * registers an error callback, then setup_ui applies the style sheet and creates the sidebar and
 * the content, whose Home tab fills the public widget pointers. A subclass can therefore connect
 * the buttons as soon as this constructor has returned. Of the form, only the folder field is
 * wired here: its text decides whether the start button is enabled.
 */
#include "app/ModernUI.h"

#include "app/MessageBox.h"
#include "app/app_icon.h"
#include "errors/error_handler.h"

#include <QCheckBox>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QStringList>
#include <QTabWidget>
#include <QVBoxLayout>

#include <vector>

namespace pelquin {

namespace {

using Declarations = std::vector<const char*>;

// One block of the window's style sheet; the items carry no semicolons, since declarations() adds
// them.
struct Rule {
    const char* selector;
    Declarations declarations;
};

// With an indent of four spaces, "color: #333333" becomes an indented line "color: #333333;". An
// empty list gives an empty text.
QString declarations(const Declarations& items, const QString& indent) {
    QString text;
    for (const char* item : items) {
        text += indent + QString::fromLatin1(item) + ";\n";
    }
    return text;
}

// Style sheet of a single widget: declarations without a selector, so that they reach the
// widgets inside it too.
QString widget_sheet(const Declarations& items) {
    return declarations(items, QString());
}

// Returned without a parent: the layout it is added to gives it one, and with it an owner.
QLabel* centred_label(const QString& text, const Declarations& sheet) {
    auto* label = new QLabel(text);
    label->setStyleSheet(widget_sheet(sheet));
    label->setAlignment(Qt::AlignCenter);
    return label;
}

}  // namespace

ModernUI::ModernUI() {
    setWindowTitle("pelquin");
    setGeometry(100, 100, 800, 600);
    // The callback may outlive the window. QPointer becomes null when the window is destroyed, so
    // a later error is skipped here instead of reaching a dead object.
    ErrorHandler::set_error_callback(
        [window = QPointer<ModernUI>(this)](const PelquinError& error) {
            if (window) {
                window->show_error_dialog(error);
            }
        });
    setWindowIcon(load_app_icon());
    setup_ui();
}

QString ModernUI::get_stylesheet() {
    // Qt gives all type selectors the same weight and lets the later rule win, so the general
    // QWidget rule has to stay ahead of those for single widget types.
    static const std::vector<Rule> rules = {
        {"QMainWindow, QWidget",
         {"background-color: #FFFFFF", "color: #333333", "font-family: Helvetica, sans-serif"}},
        {"QPushButton",
         {"background-color: #FFFFFF", "color: #333333", "border: 1px solid #CCCCCC",
          "padding: 5px 10px", "border-radius: 3px", "font-size: 14px"}},
        {"QPushButton:hover", {"background-color: #E6E6E6"}},
        {"QPushButton:disabled", {"background-color: #CCCCCC", "color: #666666"}},
        {"QLineEdit",
         {"background-color: #FFFFFF", "border: 1px solid #CCCCCC", "padding: 5px",
          "border-radius: 3px", "font-size: 14px"}},
        {"QLabel", {"color: #333333", "font-size: 14px"}},
        {"QCheckBox", {"spacing: 5px", "font-size: 14px"}},
        {"QCheckBox::indicator", {"width: 18px", "height: 18px"}},
        {"QTabWidget::pane", {"border: none"}},
        {"QTabBar::tab",
         {"background: #E6E6E6", "color: #333333", "padding: 8px 12px", "margin-right: 2px",
          "border-top-left-radius: 3px", "border-top-right-radius: 3px"}},
        {"QTabBar::tab:selected", {"background: #FFFFFF", "border-bottom: 2px solid #333333"}},
    };
    QStringList blocks;
    for (const auto& rule : rules) {
        // The QLabel rule, for example, becomes "QLabel {", its two declarations indented by four
        // spaces, and "}"; join then puts an empty line between blocks.
        blocks << QString::fromLatin1(rule.selector) + " {\n" +
                      declarations(rule.declarations, "    ") + "}\n";
    }
    return blocks.join('\n');
}

void ModernUI::setup_ui() {
    setStyleSheet(get_stylesheet());
    auto* central = new QWidget(this);
    setCentralWidget(central);
    auto* main_layout = new QHBoxLayout(central);
    // Without margins and spacing the sidebar's colour reaches the window's edge and touches the
    // content.
    main_layout->setContentsMargins(0, 0, 0, 0);
    main_layout->setSpacing(0);
    setup_sidebar(main_layout);
    setup_content(main_layout);
}

void ModernUI::setup_sidebar(QHBoxLayout* main_layout) {
    auto* sidebar = new QFrame;
    sidebar->setObjectName("sidebar");
    // Equal minimum and maximum widths fix the sidebar at 200 pixels.
    sidebar->setStyleSheet(
        widget_sheet({"background-color: #333333", "max-width: 200px", "min-width: 200px"}));
    auto* sidebar_layout = new QVBoxLayout(sidebar);
    sidebar_layout->setContentsMargins(20, 20, 20, 20);

    auto* logo_container = new QFrame;
    logo_container->setObjectName("logo_container");
    // The sidebar's dark background would reach the card as well; a sheet set on the widget itself
    // takes precedence, so the card stays white.
    logo_container->setStyleSheet(
        widget_sheet({"background-color: #FFFFFF", "border-radius: 10px", "padding: 10px"}));
    auto* logo_layout = new QVBoxLayout(logo_container);

    auto* logo_text =
        centred_label("PV", {"font-size: 32px", "font-weight: bold", "color: #000000"});
    logo_text->setObjectName("logo_text");
    logo_layout->addWidget(logo_text);
    auto* app_name = centred_label(
        "pelquin", {"color: #000000", "font-size: 12px", "font-weight: bold", "margin-top: 10px"});
    app_name->setObjectName("app_name");
    logo_layout->addWidget(app_name);

    sidebar_layout->addWidget(logo_container);
    // The stretch takes the free height below and keeps the card at the top.
    sidebar_layout->addStretch();
    main_layout->addWidget(sidebar);
}

void ModernUI::setup_content(QHBoxLayout* main_layout) {
    auto* content = new QWidget;
    auto* content_layout = new QVBoxLayout(content);
    tab_widget = new QTabWidget;
    content_layout->addWidget(tab_widget);
    // tab_widget has to exist by now, because setup_home_tab adds its page to it.
    setup_home_tab();
    // Only the content has a stretch factor, so it takes the width that a wider window gains.
    main_layout->addWidget(content, 1);
}

// Creates the widgets without parents; the layouts hand them to the page and addTab hands the page
// to tab_widget. Qt then deletes them with the window, so the public pointers must not be deleted
// by hand.
void ModernUI::setup_home_tab() {
    auto* page = new QWidget;
    auto* layout = new QVBoxLayout(page);

    layout->addWidget(new QLabel("Username:"));
    username_input = new QLineEdit;
    layout->addWidget(username_input);

    layout->addWidget(new QLabel("Password:"));
    password_input = new QLineEdit;
    password_input->setEchoMode(QLineEdit::Password);
    layout->addWidget(password_input);

    layout->addWidget(new QLabel("Folder to Share:"));
    auto* folder_row = new QHBoxLayout;
    dir_input = new QLineEdit;
    browse_button = new QPushButton("Browse");
    folder_row->addWidget(dir_input);
    folder_row->addWidget(browse_button);
    layout->addLayout(folder_row);

    auth_checkbox = new QCheckBox("Use Authentication");
    layout->addWidget(auth_checkbox);

    auto* button_row = new QHBoxLayout;
    start_button = new QPushButton("Start Sharing Files");
    stop_button = new QPushButton("Stop Sharing Files");
    button_row->addWidget(start_button);
    button_row->addWidget(stop_button);
    layout->addLayout(button_row);

    layout->addWidget(new QLabel("Link to share files:"));
    tunnel_url_input = new QLineEdit;
    tunnel_url_input->setReadOnly(true);
    layout->addWidget(tunnel_url_input);

    copy_url_button = new QPushButton("Copy URL");
    layout->addWidget(copy_url_button);
    layout->addStretch();

    tab_widget->addTab(page, "Home");
    // validate_folder_input is virtual, so a subclass's override runs although the base member is
    // named here.
    connect(dir_input, &QLineEdit::textChanged, this, &ModernUI::validate_folder_input);
    // textChanged fires only on a change, so the button has to be disabled by hand for the still
    // empty field.
    start_button->setEnabled(false);
}

void ModernUI::validate_folder_input() {
    // A text of spaces is trimmed to nothing and disables the button; "/srv" enables it whether or
    // not it exists, which start_sharing checks later.
    start_button->setEnabled(!dir_input->text().trimmed().isEmpty());
}

void ModernUI::show_success_message(const QString& message) {
    // If the box cannot be shown, the exception passes through and no success is logged.
    MessageBox::show(MessageBox::Icon::Information, this, "Success", message);
    logger().info("Success: " + message.toStdString());
}

void ModernUI::update_status(const QString& message) {
    Q_UNUSED(message);
}

void ModernUI::show_error_dialog(const QString& message) {
    // Picks the overload for PelquinError, so errors that arrive as text get the same log entry
    // and box.
    show_error_dialog(PelquinError("UNKNOWN_ERROR", message.toStdString()));
}

void ModernUI::show_error_dialog(const PelquinError& error) {
    // Logged first, so the error is on record even if the box throws.
    logger().error(error.error_type + ": " + error.message);
    MessageBox::show(MessageBox::Icon::Critical, this, "Error",
                     QString::fromStdString(error.message));
}

}  // namespace pelquin
