#pragma once

#include <QApplication>

namespace pelquin {

// The Qt application object. Qt does not carry exceptions through its event loop, so whatever
// escapes an event handler or slot is caught here and handed to exception_hook.
class PelquinApplication : public QApplication {
    Q_OBJECT

public:
    PelquinApplication(int& argc, char** argv);

    bool notify(QObject* receiver, QEvent* event) override;
};

}  // namespace pelquin
