#pragma once

#include "app/ModernUI.h"

#include <QIcon>

namespace pelquin {

// The application's main window: the window of ModernUI, extended by the sharing controller and
// the tray icon.
class MainApplication : public ModernUI {
    Q_OBJECT

public:
    MainApplication();

    QIcon app_icon;
};

}  // namespace pelquin
