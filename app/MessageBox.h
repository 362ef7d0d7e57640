#pragma once

#include <QPointer>
#include <QString>
#include <QWidget>

#include <functional>

namespace pelquin {

// Every modal box of the program goes through here, so that tests can answer the boxes and read
// what they would have shown.
class MessageBox {
public:
    enum class Icon { Information, Critical };

    struct Request {
        Icon icon;
        QPointer<QWidget> parent;
        QString title;
        QString text;
    };

    // Runs in place of the real box; returning means the user dismissed it, throwing means the
    // box could not be shown.
    using Answer = std::function<void(const Request&)>;

    // Shows a modal box and returns once it is dismissed. Throws when there is no application
    // object to show it with.
    static void show(Icon icon, QWidget* parent, const QString& title, const QString& text);

    // An empty answer restores the real boxes.
    static void set_answer(Answer answer);
};

}  // namespace pelquin
