#pragma once

#include <QStringList>

namespace pelquin::test {

// Records the texts that the error display would show, in place of the window's boxes.
class DialogRecorder {
public:
    DialogRecorder();
    ~DialogRecorder();

    // Lets queued hand-overs from worker threads arrive (processes events for `ms`).
    QStringList settle(int ms = 200);
    // The boxes' messages.
    QStringList texts() const { return texts_; }
    // The boxes as "<error type>: <message>".
    QStringList typed() const { return typed_; }
    void clear() {
        texts_.clear();
        typed_.clear();
    }

private:
    QStringList texts_;
    QStringList typed_;
};

}  // namespace pelquin::test
