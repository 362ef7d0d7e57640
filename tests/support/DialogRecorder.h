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
    QStringList texts() const { return texts_; }
    void clear() { texts_.clear(); }

private:
    QStringList texts_;
};

}  // namespace pelquin::test
