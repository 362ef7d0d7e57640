#pragma once

#include <QPointer>
#include <QString>
#include <QWidget>

#include <functional>

namespace pelquin {

// The folder chooser, behind a seam so that tests can answer it and read how it was asked.
class FolderDialog {
public:
    struct Request {
        QPointer<QWidget> parent;
        QString caption;
    };

    // Returns the chosen folder, or an empty text for a cancelled dialog.
    using Answer = std::function<QString(const Request&)>;

    // Asks for an existing folder, starting where the platform's chooser starts by default.
    static QString get_existing_directory(QWidget* parent, const QString& caption);

    // An empty answer restores the real dialog.
    static void set_answer(Answer answer);
};

}  // namespace pelquin
