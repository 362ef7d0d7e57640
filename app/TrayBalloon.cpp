/*
 * Shows tray balloons through Qt, or gives their content to a stored observer instead, in which
 * case the tray icon is left untouched.
 */
#include "app/TrayBalloon.h"

#include <utility>

namespace pelquin {

namespace {

TrayBalloon::Observer& observer() {
    static TrayBalloon::Observer instance;
    return instance;
}

}  // namespace

void TrayBalloon::show(QSystemTrayIcon& tray, const QString& title, const QString& text,
                       QSystemTrayIcon::MessageIcon icon, int milliseconds) {
    if (const auto& given = observer()) {
        given(Request{title, text, icon, milliseconds});
        return;
    }
    tray.showMessage(title, text, icon, milliseconds);
}

// There is one slot for the whole process, so a new observer replaces the previous one.
void TrayBalloon::set_observer(Observer given) {
    observer() = std::move(given);
}

}  // namespace pelquin
