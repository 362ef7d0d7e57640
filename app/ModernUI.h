#pragma once

#include "errors/PelquinError.h"

#include <QMainWindow>
#include <QString>

class QCheckBox;
class QHBoxLayout;
class QLineEdit;
class QPushButton;
class QTabWidget;

namespace pelquin {

// The main window: the dark sidebar with the logo card and the Home tab's sharing form. What the
// buttons do belongs to the subclass that drives sharing.
class ModernUI : public QMainWindow {
    Q_OBJECT

public:
    ModernUI();

    static QString get_stylesheet();

    QTabWidget* tab_widget = nullptr;
    QLineEdit* username_input = nullptr;
    QLineEdit* password_input = nullptr;
    QLineEdit* dir_input = nullptr;
    QPushButton* browse_button = nullptr;
    QCheckBox* auth_checkbox = nullptr;
    QPushButton* start_button = nullptr;
    QPushButton* stop_button = nullptr;
    QLineEdit* tunnel_url_input = nullptr;
    QPushButton* copy_url_button = nullptr;

public Q_SLOTS:
    // "Start Sharing Files" is enabled exactly while the folder text is not blank. Virtual so
    // that the controller can keep the button disabled while sharing runs.
    virtual void validate_folder_input();
    // Logs "Success: <message>" once the box is dismissed.
    void show_success_message(const QString& message);
    // The window has no status line; status texts go nowhere.
    void update_status(const QString& message);
    // An error that arrives as text (a worker's error signal) is shown as UNKNOWN_ERROR.
    void show_error_dialog(const QString& message);

public:
    // Logs "<type>: <message>" at ERROR and shows the "Error" box over the window.
    void show_error_dialog(const PelquinError& error);

protected:
    void setup_ui();
    void setup_sidebar(QHBoxLayout* main_layout);
    void setup_content(QHBoxLayout* main_layout);
    void setup_home_tab();
};

}  // namespace pelquin
