// pelquin-serve: runs the file server on a folder without the window, for benchmarks.
//   pelquin-serve --root DIR --port N [--user U --password P] [--log]
// Prints "listening on http://127.0.0.1:N" once serving; SIGINT or SIGTERM stops it cleanly.

#include "errors/error_handler.h"
#include "server/ServerThread.h"

#include <QCoreApplication>
#include <QSocketNotifier>
#include <QStringList>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>

#include <unistd.h>

namespace {

int signal_pipe[2] = {-1, -1};

void on_signal(int) {
    const char byte = 1;
    [[maybe_unused]] const auto ignored = ::write(signal_pipe[1], &byte, 1);
}

int usage() {
    std::cerr << "usage: pelquin-serve --root DIR --port N [--user U --password P] [--log]\n";
    return 2;
}

}  // namespace

int main(int argc, char* argv[]) {
    QCoreApplication app(argc, argv);
    QString root, user, password;
    int port = 0;
    bool log = false;
    const QStringList args = app.arguments();
    for (int i = 1; i < args.size(); ++i) {
        const QString& arg = args[i];
        const bool has_value = i + 1 < args.size();
        if (arg == "--root" && has_value) {
            root = args[++i];
        } else if (arg == "--port" && has_value) {
            port = args[++i].toInt();
        } else if (arg == "--user" && has_value) {
            user = args[++i];
        } else if (arg == "--password" && has_value) {
            password = args[++i];
        } else if (arg == "--log") {
            log = true;
        } else {
            return usage();
        }
    }
    if (root.isEmpty() || port <= 0 || port > 65535) {
        return usage();
    }
    if (log) {
        pelquin::setup_logging("pelquin");
    }
    pelquin::ErrorHandler::set_error_callback([](const pelquin::PelquinError& error) {
        std::cerr << "error: " << error.message << std::endl;
    });

    if (::pipe(signal_pipe) != 0) {
        return 1;
    }
    std::signal(SIGINT, on_signal);
    std::signal(SIGTERM, on_signal);
    QSocketNotifier notifier(signal_pipe[0], QSocketNotifier::Read);
    QObject::connect(&notifier, &QSocketNotifier::activated, &app, &QCoreApplication::quit);

    pelquin::ServerThread server(port, user, password, root,
                                 !user.isEmpty() || !password.isEmpty());
    bool started = false;
    QObject::connect(&server, &pelquin::ServerThread::status_signal, &app,
                     [port, &started](const QString& text) {
                         if (text.startsWith("Server started")) {
                             started = true;
                             std::cout << "listening on http://127.0.0.1:" << port << std::endl;
                         }
                     });
    // A server that could not start (or ended) ends the tool.
    QObject::connect(&server, &QThread::finished, &app,
                     [&app, &started] { app.exit(started ? 0 : 1); });
    server.start();
    const int code = app.exec();
    server.stop();
    server.wait();
    // Connections in flight run on detached threads that use the logger and Qt's statics: leave
    // without destroying those under them.
    if (const auto backend = pelquin::logger().backend()) {
        backend->flush();
    }
    std::cout.flush();
    std::_Exit(code);
}
