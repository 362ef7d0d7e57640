/*
 * Asks the user for a folder through Qt's chooser, unless set_answer has stored a function;
 * get_existing_directory then hands the request to that function and returns its result.
 */
#include "app/FolderDialog.h"

#include <QFileDialog>

#include <utility>

namespace pelquin {

namespace {

FolderDialog::Answer& answer() {
    static FolderDialog::Answer instance;
    return instance;
}

}  // namespace

QString FolderDialog::get_existing_directory(QWidget* parent, const QString& caption) {
    if (const auto& given = answer()) {
        return given(Request{parent, caption});
    }
    return QFileDialog::getExistingDirectory(parent, caption);
}

void FolderDialog::set_answer(Answer given) {
    answer() = std::move(given);
}

}  // namespace pelquin
