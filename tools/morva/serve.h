// `morva serve`: the preview session behind a small HTTP server on the loopback address. The page
// (web/) and its assets, the session's state and pictures, input changes and uploads, and the files of
// the graph's own directory; nothing else is readable through it.
#pragma once
#include <cstdio>
#include <memory>
#include <string>
#include <thread>

#include "serve_session.h"

namespace httplib {
class Server;
}

namespace morva::tool {

class ServeServer {
public:
    explicit ServeServer(ServeOptions options);
    ~ServeServer();
    ServeServer(const ServeServer&) = delete;
    ServeServer& operator=(const ServeServer&) = delete;

    // Starts the session, binds the address (port 0: any free one) and serves on a thread of its own.
    bool start(std::string& error);
    void stop();
    int port() const { return port_; }
    PreviewSession& session() { return *session_; }

private:
    ServeOptions options_;
    std::unique_ptr<PreviewSession> session_;
    std::unique_ptr<httplib::Server> server_;
    std::thread thread_;
    int port_ = 0;

    void routes();
    bool acceptedHost(const std::string& host) const;
};

// 127.0.0.1 (or another 127.x address), localhost or ::1.
bool isLoopbackAddress(const std::string& host);

// Where the page's files are: share/morva/web beside an installed tool, else the source tree's web/.
std::string defaultWebDirectory();

// A path below `root` (itself absolute and without symbolic links) for the request path `relative`,
// or "" when it would leave it: absolute paths, empty, "." and ".." parts, and symbolic links that
// end outside are refused.
std::string resolveInside(const std::string& root, const std::string& relative);

// Serves until SIGINT or SIGTERM. Exit code 0, or 1 with the reason on `err`.
int runServe(const ServeOptions& options, FILE* out, FILE* err);

}  // namespace morva::tool
