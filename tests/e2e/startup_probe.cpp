// The product's start-up with a chosen fault, its boxes answered and printed on stdout, one line
// each: "box|<title>|<text>|<icon>|<parent>". The emergency cleanup prints "cleanup".
#include "app/EmergencyCleanup.h"
#include "app/MainApplication.h"
#include "app/MessageBox.h"
#include "app/startup.h"

#include <QCoreApplication>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>

#include <iostream>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

using namespace pelquin;

namespace {

// QWidget::show() goes through the virtual setVisible, so the override makes showing fail while
// construction succeeds. Hiding is passed on as usual.
class ShowFailsWindow : public MainApplication {
public:
    void setVisible(bool visible) override {
        if (visible) {
            throw std::runtime_error("show failed");
        }
        MainApplication::setVisible(visible);
    }
};

// Shares the folder PELQUIN_PROBE_SHARE with the tunnel client found in PELQUIN_PROBE_RESOURCES,
// then, once the address shows, runs the fault.
class SharingWindow : public MainApplication {
public:
    // The zero timer puts the work off until the event loop runs. By then construction is
    // complete, so a call to resource_folder reaches the override below.
    explicit SharingWindow(std::function<void()> fault) : fault_(std::move(fault)) {
        QTimer::singleShot(0, this, [this] {
            dir_input->setText(qEnvironmentVariable("PELQUIN_PROBE_SHARE"));
            start_button->click();
            poll();
        });
    }

protected:
    // Points the window to the folder from which the test wants the tunnel client taken.
    QString resource_folder() const override {
        return qEnvironmentVariable("PELQUIN_PROBE_RESOURCES");
    }

private:
    // Looks at the link field every 50 ms through a timer, not in a blocking loop, so the events
    // that fill the field are still handled.
    void poll() {
        if (tunnel_url_input->text().isEmpty()) {
            QTimer::singleShot(50, this, [this] { poll(); });
            return;
        }
        // std::endl flushes, so the line is out before the fault, which may end the process.
        std::cout << "shared " << tunnel_url_input->text().toStdString() << std::endl;
        fault_();
    }

    std::function<void()> fault_;
};

// The action is bound to qApp, so the application object must exist when this is called. It runs
// in the event loop, after the window has been returned.
std::unique_ptr<MainApplication> window_then(std::function<void()> action) {
    auto window = std::make_unique<MainApplication>();
    QTimer::singleShot(0, qApp, std::move(action));
    return window;
}

// Returns the factory without calling it, so no window is built and no fault happens at this
// point.
WindowFactory factory(const std::string& mode) {
    const std::map<std::string, WindowFactory> factories = {
        {"quit", [] { return window_then([] { QCoreApplication::quit(); }); }},
        {"close-window",
         [] {
             // Exit code 3 shows that the loop outlived the close. If closing the window quit the
             // application, the loop would end before the 100 ms had passed.
             auto window = std::make_unique<MainApplication>();
             QTimer::singleShot(0, window.get(), [w = window.get()] {
                 w->close();
                 // Later than a quit that the close would post.
                 QTimer::singleShot(100, [] { QCoreApplication::exit(3); });
             });
             return window;
         }},
        {"throw-building",
         []() -> std::unique_ptr<MainApplication> {
             // The return type is spelled out because a lambda that only throws would otherwise be
             // deduced as returning void and would not fit the map.
             throw std::runtime_error("window construction failed");
         }},
        {"throw-showing", [] { return std::make_unique<ShowFailsWindow>(); }},
        {"slot-throws", [] { return window_then([] { throw std::runtime_error("slot broke"); }); }},
        {"slot-throws-empty", [] { return window_then([] { throw std::runtime_error(""); }); }},
        {"worker-throws",
         [] {
             // An exception that leaves a thread's function calls std::terminate, unlike the slot
             // cases, where it is thrown inside the event loop.
             return window_then(
                 [] { std::thread([] { throw std::runtime_error("worker broke"); }).detach(); });
         }},
        {"share-then-slot-throws",
         [] {
             return std::make_unique<SharingWindow>(
                 [] { throw std::runtime_error("sharing broke"); });
         }},
        {"share-then-worker-throws",
         [] {
             return std::make_unique<SharingWindow>(
                 [] { std::thread([] { throw std::runtime_error("worker broke"); }).detach(); });
         }},
    };
    const auto found = factories.find(mode);
    // Evaluated as an argument of run_application, so a mistyped mode ends with code 2 before
    // start-up begins.
    if (found == factories.end()) {
        std::cerr << "unknown mode " << mode << std::endl;
        std::exit(2);
    }
    return found->second;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::cerr << "usage: " << argv[0] << " <mode> [boxes-fail]" << std::endl;
        return 2;
    }
    const std::string mode = argv[1];
    const bool boxes_fail = argc > 2 && std::string(argv[2]) == "boxes-fail";
    // Installed before start-up, so boxes raised while the window is being built are answered as
    // well.
    MessageBox::set_answer([boxes_fail](const MessageBox::Request& box) {
        const char* parent =
            box.parent.isNull() ? "none"
                                : (qobject_cast<ModernUI*>(box.parent.data()) ? "window" : "other");
        std::cout << "box|" << box.title.toStdString() << "|" << box.text.toStdString() << "|"
                  << (box.icon == MessageBox::Icon::Critical ? "critical" : "information") << "|"
                  << parent << std::endl;
        // Thrown after the line has been printed, so the output still shows which box was
        // attempted.
        if (boxes_fail) {
            throw std::runtime_error("no screen for boxes");
        }
    });
    EmergencyCleanup::add([] { std::cout << "cleanup" << std::endl; });
    // With a count of 1 Qt sees the program name only, and the mode words stay out of its own
    // argument handling.
    int qt_argc = 1;
    run_application(qt_argc, argv, factory(mode));
}
