/*
 * Drives file sharing from the window's buttons and keeps the application reachable from the tray.
 * A start checks the form, finds a free port and the tunnel client, creates both threads, connects
 * their signals and starts them; a stop ends and waits for both before it resets the form.
 * sharing_ guards against a second start, generation_ lets a late tunnel address be dropped, and
 * cleanup_id_ marks the entry in EmergencyCleanup that ends both threads on a failure exit.
 */
#include "app/MainApplication.h"

#include "app/FolderDialog.h"
#include "app/TrayBalloon.h"
#include "app/app_icon.h"
#include "errors/error_handler.h"
#include "server/ServerThread.h"
#include "tunnel/CloudflaredThread.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QCloseEvent>
#include <QDir>
#include <QFileInfo>
#include <QGuiApplication>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QSystemTrayIcon>

namespace pelquin {

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

// The lookup is restricted to IPv4, which is what lets to_v4 convert the first result; a failed or
// empty lookup gives no address.
std::optional<asio::ip::address_v4> localhost_v4(asio::io_context& io) {
    boost::system::error_code ec;
    tcp::resolver resolver(io);
    const auto results = resolver.resolve(tcp::v4(), "localhost", "", ec);
    if (ec || results.empty()) {
        return std::nullopt;
    }
    return results.begin()->endpoint().address().to_v4();
}

// A socket that cannot be opened counts the same as a port in use: find_available_port goes on to
// the next one.
bool binds(asio::io_context& io, const asio::ip::address_v4& address, int port) {
    boost::system::error_code ec;
    tcp::socket probe(io);
    probe.open(tcp::v4(), ec);
    if (ec) {
        return false;
    }
    probe.bind(tcp::endpoint(address, static_cast<unsigned short>(port)), ec);
    return !ec;  // closed when it goes out of scope
}

}  // namespace

const QStringList& MainApplication::CLOUDFLARED_NAMES() {
    static const QStringList names = {"cloudflared", "cloudflared.exe", "cloudflared-darwin-amd64",
                                      "cloudflared-darwin-arm64", "cloudflared-linux-amd64"};
    return names;
}

MainApplication::MainApplication() {
    setup_tray_icon();
    app_icon = load_app_icon();
    setWindowIcon(app_icon);
    set_connections();
}

MainApplication::~MainApplication() {
    // Normally stopped by "Quit"; a window dropped while sharing still ends what it began.
    try {
        if (sharing_) {
            stop_threads();
        }
    } catch (...) {
        // An exception must not leave a destructor, so it ends in the log.
        logger().error("Error stopping sharing: " + exception_text(std::current_exception()),
                       std::current_exception());
    }
    forget_cleanup();
}

void MainApplication::setup_tray_icon() {
    tray_icon = new QSystemTrayIcon(this);
    tray_icon->setIcon(load_app_icon());
    // A tray icon does not own its context menu, so the window is made the parent of both.
    auto* menu = new QMenu(this);
    connect(menu->addAction("Show"), &QAction::triggered, this, &QWidget::show);
    connect(menu->addAction("Quit"), &QAction::triggered, this, &MainApplication::quit_application);
    tray_icon->setContextMenu(menu);
    tray_icon->show();
}

void MainApplication::set_connections() {
    connect(start_button, &QPushButton::clicked, this, &MainApplication::start_server_and_tunnel);
    connect(stop_button, &QPushButton::clicked, this, &MainApplication::stop_server_and_tunnel);
    connect(copy_url_button, &QPushButton::clicked, this, &MainApplication::copy_tunnel_url);
    connect(browse_button, &QPushButton::clicked, this, &MainApplication::browse_directory);
}

void MainApplication::start_server_and_tunnel() {
    ErrorHandler::handle_error("SERVER_START_ERROR", [this] { start_sharing(); });
}

void MainApplication::start_sharing() {
    // The button is disabled while sharing runs; a start then would replace running threads.
    if (sharing_) {
        return;
    }
    const QString username = username_input->text();
    const QString password = password_input->text();
    const QString folder = dir_input->text();
    const bool use_auth = auth_checkbox->isChecked();

    // Without authentication both fields may be empty; with it, either one being empty refuses the
    // start.
    if (use_auth && (username.isEmpty() || password.isEmpty())) {
        throw PelquinError("AUTHENTICATION_ERROR",
                           "Username and password are required when authentication is enabled.");
    }
    // Basic credentials end the user name at the first colon: such a name could never be given.
    if (use_auth && username.contains(':')) {
        // For example, "ann:x" with password "p" would be sent as ann:x:p and read as user ann
        // with password x:p.
        throw PelquinError("AUTHENTICATION_ERROR", "The user name must not contain ':'.");
    }
    if (!QFileInfo(folder).isDir()) {
        throw PelquinError("DIRECTORY_ACCESS_ERROR", "The selected directory '" +
                                                         folder.toStdString() +
                                                         "' does not exist or is not accessible.");
    }
    const auto port = find_available_port(START_PORT, MAX_PORT);
    if (!port) {
        throw PelquinError(
            "PORT_ERROR",
            "Unable to find an available port. Please close some applications and try again.");
    }
    // Looked for before anything starts, so a start that fails for want of it leaves nothing
    // running.
    const auto cloudflared = get_cloudflared_path();
    if (!cloudflared) {
        throw PelquinError("CLOUDFLARE_CONNECTION_ERROR",
                           "Cloudflared executable not found. Please ensure it's in the same "
                           "directory as the application.");
    }
    update_status("Starting server and initializing tunnel...");

    // Both made before either starts: the password hash or the supervisor may still fail here.
    auto server = std::make_shared<ServerThread>(*port, username, password, folder, use_auth);
    auto tunnel = std::make_shared<CloudflaredThread>(*cloudflared, *port);
    // The previous threads have ended: the stop that made sharing_ false waited for them.
    server_thread = std::move(server);
    cloudflared_thread = std::move(tunnel);
    // Raised before connect_threads, because the lambda there captures the new number.
    ++generation_;
    connect_threads();
    start_threads();

    // Set only after both threads have started: if start_threads throws, the flag and the buttons
    // stay as they were and another start can be tried.
    sharing_ = true;
    start_button->setEnabled(false);
    stop_button->setEnabled(true);
}

void MainApplication::connect_threads() {
    // show_error_dialog is overloaded; this picks the version that takes the signals' text.
    const auto error_slot = qOverload<const QString&>(&ModernUI::show_error_dialog);
    connect(server_thread.get(), &ServerThread::status_signal, this, &ModernUI::update_status);
    connect(server_thread.get(), &ServerThread::error_signal, this, error_slot);
    // The number is copied when the signal is connected. The first start makes it 1 and the stop
    // makes it 2, so an address still queued with 1 fails the comparison and does not refill the
    // cleared field.
    connect(cloudflared_thread.get(), &CloudflaredThread::tunnel_url_signal, this,
            [this, generation = generation_](const QString& url) {
                if (generation == generation_) {
                    set_tunnel_url(url);
                }
            });
    connect(cloudflared_thread.get(), &CloudflaredThread::update_signal, this,
            &ModernUI::update_status);
    connect(cloudflared_thread.get(), &CloudflaredThread::error_signal, this, error_slot);
}

// Registers the cleanup before either thread runs, so neither is ever started without it. The
// action holds copies of both shared pointers, which keeps the thread objects alive for as long as
// it is registered.
void MainApplication::start_threads() {
    // On a failure path of the process the child must not outlive it, nor the wake lock.
    cleanup_id_ = EmergencyCleanup::add([server = server_thread, tunnel = cloudflared_thread] {
        tunnel->stop();
        // The listener's shutdown waits for the serve loop, which cannot be this thread's.
        if (QThread::currentThread() != server.get()) {
            server->stop();
        }
    });
    server_thread->start();
    try {
        cloudflared_thread->start();
    } catch (...) {
        // The server already runs here, but sharing_ is still false and the destructor would not
        // stop it, so it has to be ended before the exception goes on.
        stop_threads();
        forget_cleanup();
        throw;
    }
}

// Works without a start before it too: the stop button is enabled from the beginning, and
// quit_application calls this in any state.
void MainApplication::stop_server_and_tunnel() {
    update_status("Stopping server and tunnel...");
    // The cleanup entry stays registered until both threads have ended, so a failure exit during
    // the wait can still run it.
    stop_threads();
    forget_cleanup();
    sharing_ = false;
    ++generation_;
    start_button->setEnabled(true);
    stop_button->setEnabled(false);
    tunnel_url_input->clear();
    copy_url_button->setEnabled(false);
    update_status("Status: Not running");
}

// Blocks the caller until each thread is over, the server first. Null pointers, as before the
// first start, are skipped.
void MainApplication::stop_threads() {
    if (server_thread) {
        server_thread->stop();
        server_thread->wait();
    }
    if (cloudflared_thread) {
        cloudflared_thread->stop();
        cloudflared_thread->wait();
    }
}

// Removing the action also drops its shared pointers to the threads; a second call finds no id and
// does nothing.
void MainApplication::forget_cleanup() noexcept {
    if (cleanup_id_) {
        EmergencyCleanup::remove(*cleanup_id_);
        cleanup_id_.reset();
    }
}

// Resolves "localhost" once and probes each port on that address; without an address there is no
// port either.
std::optional<int> MainApplication::find_available_port(int start_port, int max_port) {
    asio::io_context io;
    const auto address = localhost_v4(io);
    if (!address) {
        return std::nullopt;
    }
    // With 8000 and 8001 in use, a search from 8000 to 9000 returns 8002; 8999 is the last
    // candidate.
    for (int port = start_port; port < max_port; ++port) {
        if (binds(io, *address, port)) {
            return port;
        }
    }
    return std::nullopt;
}

// Turns "/Apps/X.app/Contents/MacOS" into "/Apps/X.app/Contents/Resources", where cleanPath
// resolves the "..". Other folders come back as absolute paths.
QString MainApplication::resource_folder_for(const QString& application_dir) {
    const QDir dir(application_dir);
    const QString path = dir.absolutePath();
    if (path.endsWith(".app/Contents/MacOS")) {
        return QDir::cleanPath(path + "/../Resources");
    }
    return path;
}

QString MainApplication::resource_folder() const {
    return resource_folder_for(QCoreApplication::applicationDirPath());
}

// The list order decides when several exist: "cloudflared" is taken before "cloudflared.exe".
std::optional<QString> MainApplication::get_cloudflared_path() const {
    const QDir base(resource_folder());
    for (const QString& name : CLOUDFLARED_NAMES()) {
        const QString candidate = base.filePath(name);
        if (QFileInfo::exists(candidate)) {
            return candidate;
        }
    }
    return std::nullopt;
}

// From here on there is an address to copy, so the copy button is enabled; the stop disables it
// again.
void MainApplication::set_tunnel_url(const QString& url) {
    tunnel_url_input->setText(url);
    copy_url_button->setEnabled(true);
    update_status("Server and tunnel running. Tunnel URL: " + url);
}

void MainApplication::copy_tunnel_url() {
    ErrorHandler::handle_error("UI_INTERACTION_ERROR", [this] {
        const QString url = tunnel_url_input->text();
        // The copy button starts out enabled, so a click before the first address arrives here
        // with an empty field.
        if (url.isEmpty()) {
            throw PelquinError("UI_INTERACTION_ERROR", "No tunnel URL available to copy");
        }
        QGuiApplication::clipboard()->setText(url);
        show_success_message("Tunnel URL copied to clipboard");
    });
}

void MainApplication::browse_directory() {
    ErrorHandler::handle_error("DIRECTORY_ACCESS_ERROR", [this] {
        const QString chosen =
            FolderDialog::get_existing_directory(this, "Select Directory to Share");
        // A cancelled dialog gives an empty text, and the folder entered before then stays. A
        // different text fires textChanged, which runs validate_folder_input.
        if (!chosen.isEmpty()) {
            dir_input->setText(chosen);
        }
    });
}

void MainApplication::validate_folder_input() {
    if (sharing_) {
        start_button->setEnabled(false);
        return;
    }
    // The base version looks only at the text, so it may decide only while nothing is shared.
    ModernUI::validate_folder_input();
}

// Closing the window only hides it, so sharing goes on; "Show" in the tray menu brings it back,
// and "Quit" stops sharing.
void MainApplication::closeEvent(QCloseEvent* event) {
    event->ignore();
    hide();
    TrayBalloon::show(*tray_icon, "Application Minimized",
                      "The application is still running in the system tray.",
                      QSystemTrayIcon::Information, 2000);
}

void MainApplication::quit_application() {
    // Comes first and waits for both threads, so neither is still running when the application is
    // asked to quit.
    stop_server_and_tunnel();
    QApplication::quit();
}

}  // namespace pelquin
