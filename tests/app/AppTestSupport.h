#pragma once

// Helpers of the window suites: answered boxes, folder dialog and balloon, a window whose
// resource folder the test chooses, loopback ports held by the test, and the state of the form.

#include "app/FolderDialog.h"
#include "app/MainApplication.h"
#include "app/MessageBox.h"
#include "app/TrayBalloon.h"
#include "support/SystemChecks.h"

#include <QCheckBox>
#include <QLineEdit>
#include <QPushButton>
#include <QString>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <filesystem>
#include <functional>
#include <utility>
#include <vector>

namespace pelquin::test {

// What the boxes would have shown; answering returns at once, like a dismissed box.
class AnsweredBoxes {
public:
    explicit AnsweredBoxes(std::function<void()> while_open = {}) {
        MessageBox::set_answer([this, while_open](const MessageBox::Request& request) {
            shown.push_back(request);
            if (while_open) {
                while_open();
            }
        });
    }
    ~AnsweredBoxes() { MessageBox::set_answer({}); }
    AnsweredBoxes(const AnsweredBoxes&) = delete;
    AnsweredBoxes& operator=(const AnsweredBoxes&) = delete;

    QStringList texts() const {
        QStringList out;
        for (const auto& request : shown) {
            out << request.title + ": " + request.text;
        }
        return out;
    }

    std::vector<MessageBox::Request> shown;
};

// The folder chooser answered with a given folder (an empty text cancels it).
class AnsweredFolderDialog {
public:
    explicit AnsweredFolderDialog(QString chosen) {
        FolderDialog::set_answer([this, chosen](const FolderDialog::Request& request) {
            asked.push_back(request);
            return chosen;
        });
    }
    explicit AnsweredFolderDialog(FolderDialog::Answer answer) {
        FolderDialog::set_answer(std::move(answer));
    }
    ~AnsweredFolderDialog() { FolderDialog::set_answer({}); }
    AnsweredFolderDialog(const AnsweredFolderDialog&) = delete;
    AnsweredFolderDialog& operator=(const AnsweredFolderDialog&) = delete;

    std::vector<FolderDialog::Request> asked;
};

class BalloonRecorder {
public:
    BalloonRecorder() {
        TrayBalloon::set_observer(
            [this](const TrayBalloon::Request& request) { shown.push_back(request); });
    }
    ~BalloonRecorder() { TrayBalloon::set_observer({}); }
    BalloonRecorder(const BalloonRecorder&) = delete;
    BalloonRecorder& operator=(const BalloonRecorder&) = delete;

    std::vector<TrayBalloon::Request> shown;
};

// The product's window with the tunnel client looked for in a folder of the test's choosing.
class TestWindow : public MainApplication {
public:
    explicit TestWindow(std::filesystem::path resources) : resources_(std::move(resources)) {}

protected:
    QString resource_folder() const override { return QString::fromStdString(resources_.string()); }

private:
    std::filesystem::path resources_;
};

// A TCP socket bound by the test on 127.0.0.1, optionally with SO_REUSEADDR and listening.
class HeldPort {
public:
    explicit HeldPort(int port, bool reuse = false, bool listening = false)
        : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
        const int on = 1;
        if (reuse) {
            ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        }
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bound_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        if (bound_ && listening) {
            bound_ = ::listen(fd_, 1) == 0;
        }
        taken_by_other_ = !bound_ && errno == EADDRINUSE;
    }
    ~HeldPort() { ::close(fd_); }
    HeldPort(const HeldPort&) = delete;
    HeldPort& operator=(const HeldPort&) = delete;

    bool bound() const { return bound_; }
    // Not bound here because something else holds it: taken all the same.
    bool taken() const { return bound_ || taken_by_other_; }

private:
    int fd_;
    bool bound_ = false;
    bool taken_by_other_ = false;
};

// Whether a plain socket can bind and listen on 127.0.0.1 at the port right now.
inline bool port_is_free(int port) {
    return HeldPort(port, false, true).bound();
}

// Whether a server could listen on the port again, as ours does (with SO_REUSEADDR, so that the
// TIME_WAIT of earlier connections does not count).
inline bool server_can_listen(int port) {
    return HeldPort(port, true, true).bound();
}

// The buttons and the link field, for comparing states of the form in one line.
inline QString form_state(const MainApplication& window) {
    const auto flag = [](const QWidget* widget) { return widget->isEnabled() ? "on" : "off"; };
    return QString("start %1, stop %2, copy %3, link '%4'")
        .arg(flag(window.start_button), flag(window.stop_button), flag(window.copy_url_button),
             window.tunnel_url_input->text());
}

}  // namespace pelquin::test
