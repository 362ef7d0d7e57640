/*
 * Shows modal boxes through Qt, or hands the request to a function stored by set_answer instead.
 * That check comes first, so a stored answer works without any application object.
 */
#include "app/MessageBox.h"

#include <QApplication>
#include <QMessageBox>

#include <stdexcept>
#include <utility>

namespace pelquin {

namespace {

MessageBox::Answer& answer() {
    static MessageBox::Answer instance;
    return instance;
}

}  // namespace

void MessageBox::show(Icon icon, QWidget* parent, const QString& title, const QString& text) {
    if (const auto& given = answer()) {
        given(Request{icon, parent, title, text});
        return;
    }
    // The cast also refuses a plain QCoreApplication, since widgets need a QApplication.
    if (qobject_cast<QApplication*>(QCoreApplication::instance()) == nullptr) {
        throw std::runtime_error("No application object to show a message box with");
    }
    if (icon == Icon::Critical) {
        QMessageBox::critical(parent, title, text);
        return;
    }
    QMessageBox::information(parent, title, text);
}

void MessageBox::set_answer(Answer given) {
    answer() = std::move(given);
}

}  // namespace pelquin
