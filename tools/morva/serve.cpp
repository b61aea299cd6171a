#include "serve.h"

#include <httplib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <filesystem>

#include "file_bytes.h"

#ifndef MORVA_WEB_DIR
#define MORVA_WEB_DIR ""
#endif

namespace morva::tool {

using nlohmann::json;

namespace {

constexpr size_t kMaxServedFileBytes = 64 * 1024 * 1024;
constexpr int kLongestWaitMs = 25000;

void sendJson(httplib::Response& res, const json& j, int status = 200) {
    res.status = status;
    res.set_content(j.dump(), "application/json");
}

void sendError(httplib::Response& res, int status, const std::string& message) {
    sendJson(res, json{{"error", message}}, status);
}

// A decimal parameter, or `fallback` when absent or not a plain number.
uint64_t numberParam(const httplib::Request& req, const char* name, uint64_t fallback) {
    if (!req.has_param(name)) return fallback;
    const std::string v = req.get_param_value(name);
    if (v.empty() || v.size() > 19 || v.find_first_not_of("0123456789") != std::string::npos) return fallback;
    return std::stoull(v);
}

const char* contentTypeOf(const std::string& path) {
    const std::string ext = std::filesystem::path(path).extension().string();
    if (ext == ".html") return "text/html; charset=utf-8";
    if (ext == ".js" || ext == ".mjs") return "text/javascript; charset=utf-8";
    if (ext == ".css") return "text/css; charset=utf-8";
    if (ext == ".json") return "application/json";
    if (ext == ".png") return "image/png";
    if (ext == ".jpg" || ext == ".jpeg") return "image/jpeg";
    if (ext == ".txt" || ext == ".md") return "text/plain; charset=utf-8";
    return "application/octet-stream";
}

bool sendFile(httplib::Response& res, const std::string& path) {
    std::vector<uint8_t> bytes;
    std::string error;
    if (path.empty() || !authoring::readRegularFile(path, kMaxServedFileBytes, bytes, error)) {
        sendError(res, 404, "not found");
        return false;
    }
    res.set_content(std::string(bytes.begin(), bytes.end()), contentTypeOf(path));
    return true;
}

std::atomic<bool> gInterrupted{false};
void onSignal(int) { gInterrupted = true; }

}  // namespace

std::string resolveInside(const std::string& root, const std::string& relative) {
    if (relative.empty() || relative.size() > 1024 || relative[0] == '/' || relative.find('\0') != std::string::npos)
        return "";
    size_t from = 0;
    while (from <= relative.size()) {
        size_t to = relative.find('/', from);
        if (to == std::string::npos) to = relative.size();
        const std::string part = relative.substr(from, to - from);
        if (part.empty() || part == "." || part == "..") return "";
        from = to + 1;
    }
    char* real = realpath((root + "/" + relative).c_str(), nullptr);
    if (!real) return "";
    std::string resolved = real;
    free(real);
    const std::string prefix = !root.empty() && root.back() == '/' ? root : root + "/";
    if (resolved.compare(0, prefix.size(), prefix) != 0) return "";
    struct stat st;
    if (stat(resolved.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return "";
    return resolved;
}

std::string defaultWebDirectory() {
    char exe[4096];
    const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n > 0) {
        exe[n] = 0;
        const std::filesystem::path installed = std::filesystem::path(exe).parent_path() / ".." / "share" / "morva" / "web";
        std::error_code ec;
        if (std::filesystem::exists(installed / "index.html", ec)) return std::filesystem::weakly_canonical(installed, ec);
    }
    return MORVA_WEB_DIR;
}

ServeServer::ServeServer(ServeOptions options) : options_(std::move(options)) {
    if (options_.webDir.empty()) options_.webDir = defaultWebDirectory();
}

ServeServer::~ServeServer() { stop(); }

bool ServeServer::start(std::string& error) {
    session_ = std::make_unique<PreviewSession>(options_);
    if (!session_->start(error)) return false;
    server_ = std::make_unique<httplib::Server>();
    server_->set_payload_max_length(kMaxUploadBytes + 4096);
    // Answers go out at once: with Nagle's algorithm a reply written in parts waits for the
    // client's delayed acknowledgement, tens of milliseconds per request.
    server_->set_tcp_nodelay(true);
    // The library's default also shares the port (SO_REUSEPORT): a second server on a port in use
    // would start, and the browser's requests would go to either. Only a quick rebind is allowed.
    server_->set_socket_options([](int sock) {
        int yes = 1;
        setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });
    server_->set_read_timeout(10, 0);
    server_->set_write_timeout(10, 0);
    server_->set_default_headers({{"Cache-Control", "no-store"}, {"X-Content-Type-Options", "nosniff"}});
    server_->set_exception_handler([](const httplib::Request&, httplib::Response& res, std::exception_ptr ep) {
        std::string what = "internal error";
        try {
            if (ep) std::rethrow_exception(ep);
        } catch (const std::exception& e) {
            what = e.what();
        } catch (...) {
        }
        sendError(res, 500, what);
    });
    // Other pages the user has open may send requests here too. A request must name this server in
    // its Host header (a name that resolves here by rebinding does not), and a request a page sends
    // must come from this server's own page.
    server_->set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
        const std::string host = req.get_header_value("Host");
        if (!acceptedHost(host)) {
            sendError(res, 403, "requests must name this server (Host " + host + ")");
            return httplib::Server::HandlerResponse::Handled;
        }
        const std::string origin = req.get_header_value("Origin");
        if (req.method != "GET" && req.method != "HEAD" && !origin.empty() && origin != "http://" + host) {
            sendError(res, 403, "changes come only from this server's page");
            return httplib::Server::HandlerResponse::Handled;
        }
        return httplib::Server::HandlerResponse::Unhandled;
    });
    routes();
    if (options_.port == 0) {
        port_ = server_->bind_to_any_port(options_.host);
    } else {
        port_ = server_->bind_to_port(options_.host, options_.port) ? options_.port : -1;
    }
    if (port_ <= 0) {
        error = "cannot listen on " + options_.host + ":" + std::to_string(options_.port);
        session_->stop();
        return false;
    }
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    return true;
}

bool isLoopbackAddress(const std::string& host) {
    return host == "localhost" || host == "::1" || host.rfind("127.", 0) == 0;
}

bool ServeServer::acceptedHost(const std::string& host) const {
    if (!isLoopbackAddress(options_.host)) return true;  // --host: the names it is reached by are unknown
    const std::string port = ":" + std::to_string(port_);
    for (const char* name : {"127.0.0.1", "localhost", "[::1]"})
        if (host == name + port) return true;
    return false;
}

void ServeServer::stop() {
    // The session first: it wakes the page's waiting requests, so the server's threads can end.
    if (session_) session_->stop();
    if (server_) server_->stop();
    if (thread_.joinable()) thread_.join();
}

void ServeServer::routes() {
    httplib::Server& s = *server_;
    PreviewSession& session = *session_;
    const std::string web = options_.webDir;

    // The page and its own assets: a fixed table, nothing of the request's path reaches a file name.
    const std::pair<const char*, std::string> assets[] = {
        {"/", web + "/index.html"},
        {"/index.html", web + "/index.html"},
        {"/app.js", web + "/app.js"},
        {"/style.css", web + "/style.css"},
        {"/vendor/three.module.js", web + "/node_modules/three/build/three.module.js"},
    };
    for (const auto& [route, file] : assets) {
        const std::string path = file;
        s.Get(route, [path](const httplib::Request&, httplib::Response& res) { sendFile(res, path); });
    }

    s.Get("/favicon.ico", [](const httplib::Request&, httplib::Response& res) { res.status = 204; });

    s.Get("/api/state", [&session](const httplib::Request& req, httplib::Response& res) {
        const uint64_t since = numberParam(req, "since", 0);
        const uint64_t wait = std::min<uint64_t>(numberParam(req, "wait", 0), kLongestWaitMs);
        if (wait) session.waitForChange(since, int(wait));
        sendJson(res, session.state());
    });

    s.Post("/api/inputs", [&session](const httplib::Request& req, httplib::Response& res) {
        if (req.body.size() > kMaxRequestBytes) return sendError(res, 413, "the request is too large");
        const json body = json::parse(req.body, nullptr, false);
        if (body.is_discarded() || !body.is_object() || !body.contains("values"))
            return sendError(res, 400, "expected {\"values\": {name: value, ...}, \"draft\": false}");
        const bool draft = body.contains("draft") && body["draft"].is_boolean() && body["draft"].get<bool>();
        uint64_t seq = 0;
        std::string error;
        if (!session.setInputs(body["values"], draft, seq, error)) return sendError(res, 400, error);
        sendJson(res, json{{"seq", seq}});
    });

    s.Post(R"(/api/file/([A-Za-z_][A-Za-z0-9_]*))", [&session](const httplib::Request& req, httplib::Response& res) {
        if (req.body.size() > kMaxUploadBytes) return sendError(res, 413, "the file is too large");
        uint64_t seq = 0;
        std::string error;
        const std::string fileName = req.get_header_value("X-File-Name");
        if (!session.setFile(req.matches[1], req.body, fileName, seq, error)) return sendError(res, 400, error);
        sendJson(res, json{{"seq", seq}});
    });

    // Raw 8-bit RGBA rows: the page draws them on a canvas as they come, with no image decoding.
    s.Get(R"(/api/output/(\d{1,6}))", [&session](const httplib::Request& req, httplib::Response& res) {
        std::shared_ptr<const Picture> pic = session.picture(uint32_t(std::stoul(req.matches[1])));
        if (!pic) return sendError(res, 404, "no picture");
        res.set_header("X-Width", std::to_string(pic->width));
        res.set_header("X-Height", std::to_string(pic->height));
        res.set_header("X-Version", std::to_string(pic->version));
        res.set_content_provider(pic->rgba.size(), "application/octet-stream",
                                 [pic](size_t offset, size_t length, httplib::DataSink& sink) {
                                     sink.write(reinterpret_cast<const char*>(pic->rgba.data()) + offset, length);
                                     return true;
                                 });
    });

    const std::string root = session.graphDirectory();
    s.Get(R"(/files/(.+))", [root](const httplib::Request& req, httplib::Response& res) {
        const std::string path = resolveInside(root, req.matches[1]);
        if (path.empty()) return sendError(res, 404, "not found");
        sendFile(res, path);
    });
}

int runServe(const ServeOptions& options, FILE* out, FILE* err) {
    ServeServer server(options);
    std::string error;
    if (!server.start(error)) {
        fprintf(err, "morva serve: %s\n", error.c_str());
        return 1;
    }
    const std::string host = options.host.find(':') != std::string::npos ? "[" + options.host + "]" : options.host;
    fprintf(out, "morva serve: %s on http://%s:%d/ (Ctrl-C stops)\n", options.graph.c_str(), host.c_str(),
            server.port());
    if (!isLoopbackAddress(options.host))
        fprintf(out, "morva serve: listening on %s: whoever reaches this address can change the inputs and read the "
                     "graph's directory\n", host.c_str());
    fflush(out);
    struct sigaction sa {};
    sa.sa_handler = onSignal;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    while (!gInterrupted) usleep(100 * 1000);
    server.stop();
    return 0;
}

}  // namespace morva::tool
