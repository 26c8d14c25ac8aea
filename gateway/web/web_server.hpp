// The web console's HTTP server: the pages, the JSON API and the live events, on one
// thread of its own where every connection is served asynchronously (Boost.Beast over
// asio), so that hundreds of connections or event streams cost only their buffers.
// It reads each request whole within its limits, knows its user (HTTP Basic against the
// users file, checked on threads of their own) and refuses what no one may do before the
// API sees it; TLS (OpenSSL) when a certificate is given.
#pragma once

#include <memory>
#include <string>

#include "gateway/core/config.hpp"
#include "gateway/web/web_api.hpp"

namespace vmrgw::web {

class WebServer {
public:
    // `api` outlives the server.
    WebServer(const Config& config, Api& api);
    ~WebServer();
    WebServer(const WebServer&) = delete;
    WebServer& operator=(const WebServer&) = delete;

    // Reads the users file and the TLS files and listens; false with one line of why.
    bool open(std::string& reason);
    // "http://127.0.0.1:8080" (or https), the port as bound.
    std::string listening() const;
    // Serves on a thread of its own until stop().
    void start();
    // Closes every connection and joins the server's threads.
    void stop();

    struct Parts;  // the connections reach it too

private:
    std::unique_ptr<Parts> parts_;
};

}  // namespace vmrgw::web
