/*
 * Delivers events as QApplication does, but sends an exception that escapes a handler to
 * exception_hook, which does not return.
 */
#include "app/PelquinApplication.h"

#include "app/exception_hook.h"

#include <exception>

namespace pelquin {

PelquinApplication::PelquinApplication(int& argc, char** argv) : QApplication(argc, argv) {}

bool PelquinApplication::notify(QObject* receiver, QEvent* event) {
    try {
        return QApplication::notify(receiver, event);
    } catch (...) {
        exception_hook(std::current_exception());
    }
}

}  // namespace pelquin
