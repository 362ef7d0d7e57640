#pragma once

#include "app/EmergencyCleanup.h"
#include "app/ModernUI.h"

#include <QIcon>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <memory>
#include <optional>

class QCloseEvent;
class QSystemTrayIcon;

namespace pelquin {

class CloudflaredThread;
class ServerThread;

// The application's main window: the window of ModernUI, extended by the sharing controller that
// starts and stops the file server and the tunnel, and by the tray icon.
class MainApplication : public ModernUI {
    Q_OBJECT

public:
    static constexpr int START_PORT = 8000;
    static constexpr int MAX_PORT = 9000;  // never tried itself

    // The names under which the tunnel client is looked for, in order.
    static const QStringList& CLOUDFLARED_NAMES();

    MainApplication();
    ~MainApplication() override;

    // The first port from start_port up to max_port - 1 that an IPv4 socket can bind on
    // "localhost"; the probe sets no options, never listens and is closed again.
    static std::optional<int> find_available_port(int start_port, int max_port);

    // The first of CLOUDFLARED_NAMES that exists in the resource folder, whatever kind of entry.
    std::optional<QString> get_cloudflared_path() const;

    // Where the application keeps what it ships with: Contents/Resources when the executable runs
    // inside a macOS bundle, otherwise the executable's own folder.
    static QString resource_folder_for(const QString& application_dir);

    QIcon app_icon;
    QSystemTrayIcon* tray_icon = nullptr;
    // The threads of the current or last start; kept until the next start replaces them, so no
    // thread object is destroyed while its thread runs.
    std::shared_ptr<ServerThread> server_thread;
    std::shared_ptr<CloudflaredThread> cloudflared_thread;

public Q_SLOTS:
    void start_server_and_tunnel();
    void stop_server_and_tunnel();
    void copy_tunnel_url();
    void browse_directory();
    void set_tunnel_url(const QString& url);
    void quit_application();
    // While sharing runs "Start Sharing Files" stays disabled, whatever the folder text says.
    void validate_folder_input() override;

protected:
    void closeEvent(QCloseEvent* event) override;
    // The folder that get_cloudflared_path searches; tests point it elsewhere.
    virtual QString resource_folder() const;

private:
    void setup_tray_icon();
    void set_connections();
    void start_sharing();
    void connect_threads();
    void start_threads();
    void stop_threads();
    void forget_cleanup() noexcept;

    bool sharing_ = false;
    // Raised at every start and stop, so an address queued by a supervisor that has since been
    // stopped never reaches the form.
    std::uint64_t generation_ = 0;
    std::optional<EmergencyCleanup::Id> cleanup_id_;
};

}  // namespace pelquin
