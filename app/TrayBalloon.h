#pragma once

#include <QString>
#include <QSystemTrayIcon>

#include <functional>

namespace pelquin {

// The tray's balloon, behind a seam: without a tray (offscreen) nothing would show it, so tests
// read what it would have said.
class TrayBalloon {
public:
    struct Request {
        QString title;
        QString text;
        QSystemTrayIcon::MessageIcon icon;
        int milliseconds;
    };

    // Runs in place of the real balloon.
    using Observer = std::function<void(const Request&)>;

    static void show(QSystemTrayIcon& tray, const QString& title, const QString& text,
                     QSystemTrayIcon::MessageIcon icon, int milliseconds);

    // An empty observer restores the real balloon.
    static void set_observer(Observer observer);
};

}  // namespace pelquin
