// The [web] table: where the console listens, its users, TLS, whether operators may
// write, and how long the chart's history is. A console open beyond this machine takes
// passwords, so it must have users and TLS; the users file and the private key are
// secrets that only their owner may read. The users file is read here too, so that
// --check finds a bad line in it.
#include <string>
#include <string_view>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>

#include "gateway/core/address.hpp"
#include "gateway/core/config_reader.hpp"
#include "gateway/web/web_auth.hpp"

namespace vmrgw {
namespace {

// 127.0.0.0/8, ::1 or the name localhost: reachable from this machine only.
bool loopback_host(const std::string& host) {
    if (host == "localhost") return true;
    in_addr v4{};
    if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
    in6_addr v6{};
    return inet_pton(AF_INET6, host.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
}

}  // namespace

void read_web(Reader& reader, const toml::table& table, WebConfig& web) {
    web.enabled = true;
    int users_line = 0;
    int cert_line = 0;
    int key_line = 0;
    for (const auto& [key, node] : table) {
        const std::string name(key.str());
        long value = 0;
        std::string text;
        if (name == "listen") {
            web.listen_line = line_of(key);
            if (reader.string(key, node, text) && !parse_listen(text, web.host, web.port))
                reader.error(line_of(key), "listen must be HOST:PORT, such as \"127.0.0.1:8080\" or \"[::1]:8080\", "
                                           "not \"" + text + "\"");
        } else if (name == "users_file") {
            users_line = line_of(key);
            if (!reader.string(key, node, web.users_file)) continue;
            if (web.users_file.empty()) {
                reader.error(line_of(key), "users_file must not be empty (leave it out for none)");
                continue;
            }
            const std::size_t before = reader.error_count();
            check_secret_file(reader, key, web.users_file);
            if (reader.error_count() != before) continue;
            std::vector<web::User> users;
            std::vector<std::string> errors;
            if (!web::load_users(web.users_file, users, errors))
                for (std::string& error : errors) reader.error(line_of(key), "users_file " + error);
        } else if (name == "cert_file" || name == "key_file") {
            std::string& path = name == "cert_file" ? web.cert_file : web.key_file;
            if (!reader.string(key, node, path) || path.empty()) continue;  // "": no TLS
            if (name == "cert_file") {
                cert_line = line_of(key);
                check_readable(reader, key, path);
            } else {
                key_line = line_of(key);
                check_secret_file(reader, key, path);
            }
        } else if (name == "commands") {
            reader.boolean(key, node, web.commands);
        } else if (name == "history_s") {
            if (reader.integer(key, node, 10, 86400, value)) web.history_s = static_cast<int>(value);
        } else {
            reader.unknown(key, "[web]");
        }
    }
    if ((cert_line != 0) != (key_line != 0))
        reader.error(cert_line != 0 ? cert_line : key_line, "cert_file and key_file go together");
    if (!loopback_host(web.host)) {
        // No password crosses a network in the clear, and no one beyond this machine
        // reaches the console without one.
        const int line = web.listen_line != 0 ? web.listen_line : line_of(table);
        if (users_line == 0)
            reader.error(line, "listen \"" + web.host + "\" is not loopback: it needs users_file");
        if (cert_line == 0 || key_line == 0)
            reader.error(line, "listen \"" + web.host + "\" is not loopback: it needs TLS (cert_file and key_file)");
    }
}

}  // namespace vmrgw
