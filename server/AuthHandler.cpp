/*
 * Answers GET and HEAD requests for a folder, with an optional Basic login. admitted checks the
 * Host header and then the credentials, and sends any refusal itself. get_route then leads to the
 * zip archive or, for local clients, to a single file or to whatever send_head makes of the path.
 * A lost connection travels as ClientDisconnected and is logged as information, apart from real
 * failures. Once a head is out, an error can no longer become a response of its own.
 */
#include "server/AuthHandler.h"

#include "build_config.h"
#include "errors/error_handler.h"
#include "server/ClientDisconnected.h"
#include "server/FileServer.h"
#include "server/HttpText.h"
#include "server/ListingPage.h"
#include "server/TemporaryFile.h"
#include "server/ZipArchive.h"

#include <mutex>

namespace pelquin {

namespace {

using http_text::escape_control;

// Works only inside a catch block, where there is a current exception. Control characters are
// escaped so that text from outside cannot break up a log line.
std::string failure_text() {
    return escape_control(exception_text(std::current_exception()));
}

// One archive is built at a time, whoever asks.
std::mutex& archive_mutex() {
    // Shared by all handler objects, and created on first use, which the language makes safe
    // across threads.
    static std::mutex mutex;
    return mutex;
}

}  // namespace

AuthHandler::AuthHandler(boost::asio::ip::tcp::socket& connection, std::string peer_address,
                         std::filesystem::path directory, std::string username,
                         std::string password, bool use_auth)
    : SimpleHTTPRequestHandler(connection, std::move(peer_address), std::move(directory)),
      username(std::move(username)),
      password(std::move(password)),
      use_auth(use_auth) {}

// The last stop for exceptions from a request: both branches log and return, so the caller sees a
// normal end.
void AuthHandler::handle() {
    try {
        handle_one_request();
    } catch (const ClientDisconnected& e) {
        logger().info(std::string("Client disconnected: ") + e.what());
    } catch (...) {
        logger().error("Error handling request: " + failure_text(), std::current_exception());
    }
}

void AuthHandler::log_message(const std::string& message) {
    logger().info(escape_control(message));
}

// Sends the head and hands the page back for the caller to write. An empty result means that the
// 404 has already gone out. The parameter hides the member of the same name: this->path is the
// requested path, path the folder on disk.
std::optional<std::string> AuthHandler::list_directory(const std::filesystem::path& path) {
    auto page = ListingPage::render(this->path, path);
    if (!page) {
        send_error(404, "No permission to list directory");
        return std::nullopt;
    }
    send_response(200);
    send_header("Content-type", "text/html; charset=utf-8");
    send_header("Content-Length", std::to_string(page->size()));
    end_headers();
    return page;
}

void AuthHandler::do_GET() {
    ErrorHandler::handle_error(
        "FILE_SERVING_ERROR", [this] { get_route(); }, ErrorSource::Request);
}

// The order of the tests decides who gets what: the archive comes before the test for local
// clients, so it is open to every admitted visitor, while files and listings are not.
void AuthHandler::get_route() {
    try {
        if (!admitted(true)) {
            return;
        }
        if (path == "/favicon.ico") {
            send_error(404);
            return;
        }
        if (path == "/download") {
            serve_zip();
            return;
        }
        if (!is_local_request()) {
            send_error(403, "Access denied");
            return;
        }
        const auto local = translate_path(path);
        // With an error code, a failing lookup counts as "not a regular file" instead of throwing,
        // and the request goes on to send_head.
        std::error_code ec;
        if (local && std::filesystem::is_regular_file(*local, ec)) {
            handle_file_request(*local);
            return;
        }
        copy_body(send_head());
    } catch (const ClientDisconnected& e) {
        // Nobody is left to answer, so this does not count as a failure.
        logger().info(std::string("Client disconnected: ") + e.what());
    } catch (const PelquinError&) {
        // Passed on unchanged to keep its own code; the branch below would replace it with
        // FILE_SERVING_ERROR.
        throw;
    } catch (...) {
        const std::string detail = failure_text();
        logger().error("Error serving file: " + detail, std::current_exception());
        throw PelquinError("FILE_SERVING_ERROR", "Failed to serve file: " + detail);
    }
}

void AuthHandler::do_HEAD() {
    if (!admitted(false)) {
        return;
    }
    send_head();
}

// On false the refusal has already been sent, so the caller must just return. with_body is false
// for HEAD, whose answer may not carry a body.
bool AuthHandler::admitted(bool with_body) {
    if (const std::string* host = request().header("Host");
        host != nullptr && !is_allowed_host(*host, build::QUICK_TUNNEL_DOMAIN)) {
        logger().warning("Refused request for host: " + escape_control(*host));
        send_error(403, "Access denied");
        return false;
    }
    if (!use_auth) {
        return true;
    }
    bool passed = false;
    try {
        passed = check_auth(request(), username, password);
    } catch (const MalformedCredential& e) {
        // A header that cannot be parsed leaves passed false, so the visitor gets the same 401 as
        // for a wrong password.
        logger().warning(std::string("Malformed Authorization header: ") + e.what());
    }
    if (passed) {
        return true;
    }
    do_AUTHHEAD();
    if (with_body) {
        write("Authentication required");
    }
    return false;
}

void AuthHandler::do_AUTHHEAD() {
    send_response(401);
    send_header("WWW-Authenticate", "Basic realm=\"Secure File Server\"");
    send_header("Content-type", "text/html");
    end_headers();
}

// Sends one file whole or in part. Everything that can fail early, such as opening, measuring and
// reading the range, comes before the first header. Exceptions end here and do not reach
// get_route.
void AuthHandler::handle_file_request(const std::filesystem::path& path) {
    try {
        // Opened before the head goes out, so a file that cannot be read gets a clean 500.
        const ReadOnlyFile file(path);
        const std::uint64_t size = file.size();
        const RangeRequest range = parse_range(request().header("Range"), size);
        if (range.kind == RangeRequest::Kind::Unsatisfiable) {
            send_error(416);
            return;
        }
        const std::string type = guess_type(path);
        if (range.kind == RangeRequest::Kind::Part) {
            // Both ends of the range are included. For start 100 and end 199 in a file of 1000
            // bytes, the length is 100 and the header reads bytes 100-199/1000.
            const std::uint64_t length = range.end - range.start + 1;
            send_response(206);
            send_header("Content-Type", type);
            send_header("Accept-Ranges", "bytes");
            send_header("Content-Range", "bytes " + std::to_string(range.start) + "-" +
                                             std::to_string(range.end) + "/" +
                                             std::to_string(size));
            send_header("Content-Length", std::to_string(length));
            end_headers();
            send_file_body(file, range.start, length);
            return;
        }
        send_response(200);
        send_header("Content-Type", type);
        send_header("Accept-Ranges", "bytes");
        send_header("Content-Length", std::to_string(size));
        end_headers();
        send_file_body(file, 0, size);
    } catch (const ClientDisconnected& e) {
        logger().info(std::string("Client disconnected during file transfer: ") + e.what());
    } catch (...) {
        logger().error("Error in handle_file_request: " + failure_text(), std::current_exception());
        // Once the head is out, a 500 would be read as part of the body: the connection just ends.
        if (!head_sent()) {
            send_error(500, "Error serving file");
        }
    }
}

// Logs a failed transfer and passes it on. A disconnect skips the error log, because
// handle_file_request records it as information.
void AuthHandler::send_file_body(const ReadOnlyFile& file, std::uint64_t offset,
                                 std::uint64_t length) {
    try {
        // Never more than announced, even when the file grew since its size was measured.
        send_file(file, offset, length, chunk_size);
    } catch (const ClientDisconnected&) {
        throw;
    } catch (...) {
        logger().error("Error during file chunk transfer: " + failure_text(),
                       std::current_exception());
        throw;
    }
}

// Builds the archive in a temporary file and sends it afterwards, because Content-Length has to be
// known before the body starts. While the archive is being built, no part of the response is out.
void AuthHandler::serve_zip() {
    ErrorHandler::handle_error(
        "FILE_SERVING_ERROR",
        [this] {
            const std::string root = directory.string() + "/";
            logger().info("Serving zip for path: " + root);
            try {
                const TemporaryFile archive(".zip");
                bool complete = false;
                {
                    // The lock ends with this block, before sending begins, so a slow download
                    // does not hold up the next visitor's archive.
                    const std::lock_guard<std::mutex> turn(archive_mutex());
                    // The callback reports whether the visitor is still there; a false result from
                    // write is taken below to mean that the visitor has left.
                    complete = ZipArchive::write(root, archive.path(),
                                                 [this] { return peer_connected(); });
                }
                if (!complete) {
                    logger().info(
                        "Client disconnected: the visitor left while the archive was built");
                    return;
                }
                const ReadOnlyFile file(archive.path());
                const std::uint64_t size = file.size();
                send_response(200);
                send_header("Content-Type", "application/zip");
                send_header("Content-Disposition", "attachment; filename=\"files.zip\"");
                send_header("Content-Length", std::to_string(size));
                end_headers();
                const std::uint64_t sent = send_file(file, 0, size, chunk_size);
                // The head has already promised size bytes, so a shortfall cannot become an error
                // status any more; it is logged and reported as ZIP_CREATION_ERROR.
                if (sent != size) {
                    throw std::runtime_error("the archive file became shorter while it was sent");
                }
                logger().info("Zip file served successfully");
            } catch (const ClientDisconnected& e) {
                logger().info(std::string("Client disconnected: ") + e.what());
            } catch (...) {
                const std::string text = exception_text(std::current_exception());
                logger().error("Error creating/serving zip file: " + text,
                               std::current_exception());
                throw PelquinError("ZIP_CREATION_ERROR",
                                   "Failed to create/serve zip file: " + text);
            }
        },
        ErrorSource::Request);
}

// Compares client_address as plain text with these two spellings; no name is resolved.
bool AuthHandler::is_local_request() const {
    return client_address == "127.0.0.1" || client_address == "localhost";
}

}  // namespace pelquin
