/*
 * Collects error messages through the error handler's callback while a recorder is alive.
 */
#include "support/DialogRecorder.h"

#include "errors/error_handler.h"

#include <QTest>

namespace pelquin::test {

DialogRecorder::DialogRecorder() {
    ErrorHandler::set_error_callback(
        [this](const PelquinError& error) { texts_ << QString::fromStdString(error.message); });
}

DialogRecorder::~DialogRecorder() {
    // The callback captured `this`, so it must not outlast the recorder.
    ErrorHandler::set_error_callback(nullptr);
}

QStringList DialogRecorder::settle(int ms) {
    QTest::qWait(ms);
    return texts_;
}

}  // namespace pelquin::test
