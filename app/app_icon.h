#pragma once

#include <QIcon>

namespace pelquin {

// The icon of the window, the application and the tray: icon.ico in the working folder. A missing
// or unreadable file gives an empty icon.
QIcon load_app_icon();

}  // namespace pelquin
