/*
 * Serves the web console over HTTP or HTTPS from one thread that runs the io_context.
 * WebServer::open() prepares users, TLS and the listening socket, start() runs the thread, and
 * stop() closes what is open and joins it. An accepted socket becomes a Connection, which reads a
 * header, authenticates, checks the request's rights, reads the body and routes it to the API, a
 * page file or the event stream, then starts over if the connection is kept alive. While the
 * server runs, the connections and their shared sets belong to that thread; password outcomes, API
 * replies and event wakes come back to it through Poster.
 */
#include "gateway/web/web_server.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <limits>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <nlohmann/json.hpp>
#include <openssl/ssl.h>
#include <unistd.h>

#include "gateway/core/log.hpp"
#include "gateway/web/web_auth.hpp"
#include "gateway/web/web_events.hpp"
#include "platform/named_file.hpp"

namespace vmrgw::web {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// The refusal in on_header() spells this limit out as 8 KiB, so the two change together.
constexpr std::size_t header_limit = 8 * 1024;
constexpr auto request_time = 10s;  // a request whole, from the wait for its first byte
constexpr auto write_time = 30s;    // an answer or an event taken by the client
// The regular round of keep_pumping(). It also reaches streams that were still writing when a wake
// came.
constexpr auto events_every = 20ms;
// Events that wake the server are taken at once, but at most this often: each take writes
// to every stream, and a gateway of many boards has events nearly all the time.
constexpr auto least_between_takes = 20ms;
constexpr auto keep_alive_every = 15s;
constexpr std::size_t events_bytes = 64 * 1024;  // the most taken for one write
// A page is held in memory whole while it is sent; a larger file is answered as not found.
constexpr std::size_t largest_page = 8 * 1024 * 1024;
constexpr int check_threads = 2;
// Past this many waiting jobs a login is answered 503 at once.
constexpr std::size_t checks_waiting = 256;
constexpr int most_refusals = 64;  // 503s to connections over the limit, being written

// Set by serve_page() alone. With 'self' as the source of scripts and styles, the pages cannot use
// inline script or style elements: these have to be files of this server.
const char* const page_headers[][2] = {
    {"Content-Security-Policy",
     "default-src 'self'; img-src 'self' data:; style-src 'self'; script-src 'self'; frame-ancestors 'none'"},
    {"Referrer-Policy", "no-referrer"},
};

// The pages' folder: share/vmrkq500/web beside the folder of the executable.
std::filesystem::path pages_folder() {
    std::error_code failed;
    const std::filesystem::path executable = std::filesystem::read_symlink("/proc/self/exe", failed);
    if (failed) return "/usr/share/vmrkq500/web";
    // An executable at /opt/gw/bin/NAME gives /opt/gw/share/vmrkq500/web: the first parent_path()
    // drops the file's name, the second its folder.
    return executable.parent_path().parent_path() / "share" / "vmrkq500" / "web";
}

// Gives -1 for a character that is no hexadecimal digit, which decoded_path() tells from 0 to 15
// by its sign.
int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The path percent-decoded, for the server's own checks; false for a path that could
// name something other than it shows: an encoded '/', a NUL, a "." or ".." segment, a
// bad escape.
bool decoded_path(std::string_view path, std::string& decoded) {
    decoded.clear();
    if (path.empty() || path.front() != '/') return false;
    for (std::size_t i = 0; i < path.size(); ++i) {
        char c = path[i];
        if (c == '%') {
            // An escape needs two characters after the '%': in "/%4" i is 1 and the size 3, so it
            // is refused, while "/%41" has size 4 and gives 'A'.
            if (i + 2 >= path.size()) return false;
            const int high = hex_digit(path[i + 1]);
            const int low = hex_digit(path[i + 2]);
            if (high < 0 || low < 0) return false;
            c = static_cast<char>(high * 16 + low);
            if (c == '/' || c == '\\' || c == '\0') return false;
            i += 2;
        } else if (c == '\\') {
            return false;
        }
        decoded.push_back(c);
    }
    // The segments are looked at after decoding, so "/%2e%2e/x" is caught as "..". For "/" the
    // loop sees one empty segment, which passes.
    for (std::size_t start = 1; start <= decoded.size();) {
        std::size_t end = decoded.find('/', start);
        if (end == std::string::npos) end = decoded.size();
        const std::string_view segment(decoded.data() + start, end - start);
        if (segment == "." || segment == "..") return false;
        start = end + 1;
    }
    return true;
}

// std::tolower is undefined for negative values other than EOF, so each char is made unsigned
// first.
bool iequal(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

// /api/boards/N/SEGMENT..., SEGMENT one of `what`: the board's writes, text lines and
// downloads.
bool board_path(std::string_view path, std::string_view what) {
    // "/api/boards/3/points/x" is cut to "3/points/x" and then to "points/x", which matches
    // "points"; "pointsx" does not, as the word must be followed by '/' or the end. N may be any
    // text here: whether there is such a board is not checked.
    constexpr std::string_view boards = "/api/boards/";
    if (!path.starts_with(boards)) return false;
    path.remove_prefix(boards.size());
    const std::size_t slash = path.find('/');
    if (slash == std::string_view::npos) return false;
    path.remove_prefix(slash + 1);
    return path.starts_with(what) && (path.size() == what.size() || path[what.size()] == '/');
}

// The paths that authorized() refuses to a POST while [web] commands is false.
bool command_path(std::string_view path) {
    return board_path(path, "points") || board_path(path, "text") || board_path(path, "download");
}

// Takes the decoded path, so that an escaped spelling of a path gets the same limit as the plain
// one.
std::size_t body_limit(std::string_view path) {
    return path == "/api/plot" || board_path(path, "download") ? file_body_limit : json_body_limit;
}

// serve_page() passes on its own .html names and what static_name() accepts, so .ico is what is
// left for the last line.
const char* content_type_of(std::string_view name) {
    if (name.ends_with(".html")) return "text/html; charset=utf-8";
    if (name.ends_with(".css")) return "text/css; charset=utf-8";
    if (name.ends_with(".js")) return "text/javascript; charset=utf-8";
    if (name.ends_with(".svg")) return "image/svg+xml";
    if (name.ends_with(".png")) return "image/png";
    return "image/x-icon";
}

// NAME of /static/NAME: [a-z0-9_-]+ and one of the assets' extensions.
bool static_name(std::string_view name) {
    // The last dot parts the name: "app.min.js" has the stem "app.min", which is refused for its
    // dot. With no '/' and no dot in the stem, the name cannot lead out of the pages' folder.
    const std::size_t dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return false;
    const std::string_view stem = name.substr(0, dot);
    const std::string_view extension = name.substr(dot + 1);
    if (!std::all_of(stem.begin(), stem.end(), [](char c) {
            return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
        }))
        return false;
    return extension == "css" || extension == "js" || extension == "svg" || extension == "png" || extension == "ico";
}

// False also for a file over largest_page; `content` may then hold a part of it.
bool read_page(const std::filesystem::path& path, std::string& content) {
    const char* refused = nullptr;
    const int fd = platform::open_input_file(path.c_str(), refused);
    if (fd < 0) return false;
    content.clear();
    char block[16384];
    for (;;) {
        const ssize_t got = read(fd, block, sizeof block);
        if (got < 0 && errno == EINTR) continue;
        // One way out for the end of the file, an error and a file too large: got is 0 at the end
        // alone, so the value returned tells it from the other two.
        if (got <= 0 || content.size() + static_cast<std::size_t>(got) > largest_page) {
            close(fd);
            return got == 0;
        }
        content.append(block, static_cast<std::size_t>(got));
    }
}

// dump() escapes what JSON needs escaped but throws on text that is not UTF-8. The messages that
// reach it here are literals and numbers.
std::string refusal_body(std::string_view status, std::string_view message) {
    return nlohmann::json{{"status", status}, {"message", message}}.dump();
}

// A client's text in a log line or a header: printable ASCII only, so that it stays one
// line and one field.
std::string printable(std::string_view text, std::size_t most) {
    std::string shown;
    for (const char c : text.substr(0, most)) shown.push_back(c >= 0x20 && c < 0x7f ? c : '?');
    return shown;
}

// An IPv4 client of an IPv6 socket shows as an IPv4-mapped address. It is turned back into plain
// IPv4, so that the log and the login delays know it by one name.
std::string address_of(const tcp::endpoint& endpoint) {
    asio::ip::address address = endpoint.address();
    if (address.is_v6() && address.to_v6().is_v4_mapped())
        address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
    return address.to_string();
}

}  // namespace

// What other threads may post to the server's thread, for as long as it is there: the
// API's late replies and the event hub's wake.
struct Poster {
    // Guards `io`, which open() sets and stop() clears while other threads may be posting.
    std::mutex mutex;
    asio::io_context* io = nullptr;

    template <class Handler>
    void post(Handler&& handler) {
        // The lock is held over the post, so the io_context cannot go between the test and its
        // use. asio::post() does not run the handler here, so no handler runs under the lock.
        // While io is null the handler is dropped.
        const std::lock_guard lock(mutex);
        if (io != nullptr) asio::post(*io, std::forward<Handler>(handler));
    }
};

// A connection as the server sees it, plain or TLS.
class Client : public std::enable_shared_from_this<Client> {
public:
    virtual ~Client() = default;
    // May be called more than once. The object itself goes when its last shared reference does.
    virtual void close() = 0;
    // Takes the events waiting for this client's stream, unless a write is under way.
    virtual void pump_events() = 0;
};

// What the connections share. The order of the members matters, as they are destroyed last first:
// the check threads, the timers and the acceptor, then the io_context they use, then what its
// remaining handlers may still refer to.
struct WebServer::Parts {
    const Config& config;
    Api& api;
    // Declared before the io_context: handlers it destroys may still end connections that
    // take themselves out of these.
    std::set<Client*> clients;
    // Those of `clients` whose event stream is open. The pointers own nothing; a connection takes
    // itself out in close() or, at the latest, in its destructor.
    std::set<Client*> streams;
    // Filled by open() and not changed while the server runs, so user_named() may return a pointer
    // into it.
    std::vector<User> users;
    CredentialCache good_credentials;
    LoginDelays delays;
    // Shared with the callbacks given to the API, the hub and the check threads, so that it lasts
    // as long as they do, even past the server.
    std::shared_ptr<Poster> poster = std::make_shared<Poster>();
    std::filesystem::path pages = pages_folder();
    bool tls = false;
    std::string url;
    int refusals = 0;
    // Failed logins since the last line about them.
    long failures_untold = 0;
    Clock::time_point last_failure_line{};
    std::string last_failure;
    Clock::time_point last_accept_line{};

    std::optional<ssl::context> tls_context;  // outlives the connections' TLS streams
    // The 1 tells Asio that a single thread runs it. Handlers then run one after another, and the
    // state they share needs no lock.
    asio::io_context io{1};
    tcp::acceptor acceptor{io};
    asio::steady_timer events_timer{io};
    asio::steady_timer woken_timer{io};
    // Set while a wait on woken_timer is pending, so that further wakes join it instead of
    // starting another.
    bool woken_timer_set = false;
    Clock::time_point last_pump{};
    asio::steady_timer accept_timer{io};
    asio::steady_timer failure_timer{io};
    bool events_timer_set = false;
    bool failure_timer_set = false;
    bool stopped = false;
    // Keeps io.run() from returning while nothing is pending; stop() lets go of it.
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
    std::thread thread;
    CheckThreads checks{check_threads, checks_waiting};

    Parts(const Config& c, Api& a) : config(c), api(a) {}

    void accept();
    template <class Stream>
    void serve(tcp::socket socket);
    void refuse_connection(tcp::socket socket);
    void pump_all();
    void keep_pumping();
    void woken();
    void login_failed(const std::string& user, const std::string& address);
    void tell_failures();
    const User* user_named(std::string_view name) const {
        for (const User& user : users)
            if (user.name == name) return &user;
        return nullptr;
    }
};

namespace {

template <class Stream>
class Connection final : public Client {
public:
    // Lets start() and finish() leave the TLS steps out of a plain connection at compile time.
    static constexpr bool tls = !std::is_same_v<Stream, beast::tcp_stream>;

    Connection(WebServer::Parts& server, Stream stream, std::string address)
        : server_(server), stream_(std::move(stream)), address_(std::move(address)),
          delay_timer_(server.io) {
        server_.clients.insert(this);
    }
    ~Connection() override {
        // The sets have no lock, so the last reference must go on the server's thread or after
        // that has ended. This is why the work given to other threads holds weak references.
        server_.clients.erase(this);
        server_.streams.erase(this);
    }

    // Not part of the constructor, because shared_from_this() needs a shared_ptr that already
    // holds the object.
    void start() {
        if constexpr (tls) {
            beast::get_lowest_layer(stream_).expires_after(request_time);
            stream_.async_handshake(ssl::stream_base::server,
                                    [self = shared()](beast::error_code failed) {
                                        if (failed) return self->close();
                                        self->read_request();
                                    });
        } else {
            read_request();
        }
    }

    void close() override {
        // A failed write, the read waiting on a stream and stop() may each call this for the same
        // connection.
        if (closed_) return;
        closed_ = true;
        waiting_ = nullptr;
        const auto keep = std::move(streaming_);  // ends with this call, not within it
        delay_timer_.cancel();
        server_.streams.erase(this);
        beast::error_code ignored;
        auto& socket = beast::get_lowest_layer(stream_).socket();
        // Closing the socket ends pending reads and writes with an error, and their handlers then
        // let go of their references to the connection.
        socket.shutdown(tcp::socket::shutdown_both, ignored);
        socket.close(ignored);
    }

    void pump_events() override {
        // During a write out_ is the buffer being sent and must not change. The cursor stays where
        // it is, so a later round takes the events.
        if (closed_ || writing_) return;
        out_.clear();
        cursor_ = server_.api.events().take(cursor_, out_, events_bytes);
        const auto now = Clock::now();
        // A line that starts with ':' is a comment in Server-Sent Events, which a page's script
        // does not see. It keeps a quiet stream from looking idle to proxies, and its write fails
        // if the client has gone.
        if (out_.empty() && now - last_write_ >= keep_alive_every) out_ = ": keep-alive\n\n";
        if (!out_.empty()) write_events();
    }

private:
    std::shared_ptr<Connection> shared() { return std::static_pointer_cast<Connection>(shared_from_this()); }

    void read_request() {
        if (closed_) return;
        // A parser serves one message, so each request gets a new one. buffer_ is kept, as it may
        // already hold the start of the next request.
        parser_.emplace();
        parser_->header_limit(header_limit);
        // The body's limit follows its path: set once the header is read and checked.
        parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
        beast::get_lowest_layer(stream_).expires_after(request_time);
        http::async_read_header(stream_, buffer_, *parser_,
                                [self = shared()](beast::error_code failed, std::size_t) { self->on_header(failed); });
    }

    void on_header(beast::error_code failed) {
        if (closed_) return;
        if (failed == http::error::header_limit)
            return refuse(http::status::request_header_fields_too_large, "headers_too_large",
                          "the request line and headers are over 8 KiB", true);
        if (failed) return close();
        const auto& request = parser_->get();
        keep_alive_ = request.keep_alive();
        const std::string_view target(request.target().data(), request.target().size());
        // With no '?', mark is npos and substr(0, npos) gives the whole target.
        const std::size_t mark = target.find('?');
        path_ = target.substr(0, mark);
        query_ = mark == std::string_view::npos ? std::string() : std::string(target.substr(mark + 1));
        if (request.method() != http::verb::get && request.method() != http::verb::post)
            return refuse(http::status::method_not_allowed, "method_not_allowed", "only GET and POST are answered");
        // decoded_ serves this server's own choices; path_ stays as it was sent, and that is what
        // the API gets.
        if (!decoded_path(path_, decoded_))
            return refuse(http::status::bad_request, "bad_request", "the path is not one this server names");
        authenticate();
    }

    void authenticate() {
        // Both have to be empty: a users_file that names nobody would otherwise open the console
        // to everybody. Without a users_file each visitor is a viewer with no name.
        if (server_.users.empty() && server_.config.web.users_file.empty()) return authorized("", Role::viewer);
        const auto& request = parser_->get();
        const auto field = request.find(http::field::authorization);
        if (field == request.end()) return unauthorized();
        // Kept in a member because checked() stores this same value in the cache once the password
        // has proved good.
        authorization_.assign(field->value().data(), field->value().size());
        const auto now = Clock::now();
        // The entry belongs to the cache. authorized() takes the name by value, so it is copied
        // before anything can change the cache.
        if (const CredentialCache::Entry* known = server_.good_credentials.find(authorization_, now))
            return authorized(known->user, known->role);
        std::string name;
        std::string password;
        if (!basic_credentials(authorization_, name, password)) return unauthorized();
        const User* user = server_.user_named(name);
        // An unknown name leaves the hash empty, which never counts as good: it ends in the same
        // delayed 401 as a wrong password.
        std::string hash = user != nullptr ? user->hash : std::string();
        const Role role = user != nullptr ? user->role : Role::viewer;
        // The check runs on the checks' threads; its outcome comes back to this thread.
        std::weak_ptr<Client> weak = weak_from_this();
        // No read or write is pending while the check runs, so this reference is what keeps the
        // connection alive.
        waiting_ = shared();
        // The job holds a weak reference. A strong one could be the last, and would then destroy
        // the connection on a check thread. Name, password and hash go with the job, so it reads
        // nothing of the connection's.
        const bool taken = server_.checks.submit(
            [poster = server_.poster, weak, name, password = std::move(password), hash = std::move(hash), role] {
                const bool good = !hash.empty() && password_matches(password, hash);
                poster->post([weak, name, good, role] {
                    // The cast holds because `weak` was made from this same Connection.
                    if (auto self = weak.lock()) static_cast<Connection*>(self.get())->checked(name, good, role);
                });
            });
        if (!taken) {
            // The job was refused, so no outcome will come to clear this.
            waiting_ = nullptr;
            refuse(http::status::service_unavailable, "busy", "too many logins are being checked; try again");
        }
    }

    void checked(const std::string& name, bool good, Role role) {
        if (closed_) return;
        // Clears waiting_ but holds its reference to the end of the function; by then the timer or
        // the next read or write has one of its own.
        const auto keep = std::move(waiting_);
        if (good) {
            server_.good_credentials.remember(authorization_, name, role, Clock::now());
            return authorized(name, role);
        }
        server_.login_failed(name, address_);
        const auto delay = server_.delays.failed(address_, Clock::now());
        // The wait is a timer, not a sleep, so other connections are served meanwhile. close()
        // cancels it, and then no 401 is sent.
        delay_timer_.expires_after(delay);
        delay_timer_.async_wait([self = shared()](beast::error_code failed) {
            if (!failed) self->unauthorized();
        });
    }

    void unauthorized() {
        // Made here so that the header can be set first; answer() keeps a response_ that is
        // already there.
        response_.emplace();
        response_->set(http::field::www_authenticate, R"(Basic realm="vmrgw", charset="UTF-8")");
        refuse(http::status::unauthorized, "unauthorized", "a user name and password are needed");
    }

    void authorized(std::string user, Role role) {
        user_ = std::move(user);
        role_ = role;
        const auto& request = parser_->get();
        if (request.method() == http::verb::post) {
            if (role_ != Role::operator_role)
                return refuse(http::status::forbidden, "forbidden", "a viewer may not send anything");
            const auto origin = request.find(http::field::origin);
            const auto host = request.find(http::field::host);
            const std::string own = std::string(server_.tls ? "https://" : "http://") +
                                    (host != request.end() ? std::string(host->value()) : std::string());
            if (origin == request.end() || host == request.end() || !iequal(origin->value(), own))
                return refuse(http::status::forbidden, "forbidden", "a POST must come from the console's own pages");
            // Judged by the decoded path, so "/api/boards/3/%70oints" counts as a command as well.
            if (!server_.config.web.commands && command_path(decoded_))
                return refuse(http::status::forbidden, "forbidden", "commands are off: [web] commands = false");
        }
        const std::size_t limit = body_limit(decoded_);
        // A body sent in chunks has no Content-Length; the parser's own limit catches that one
        // while it is read.
        if (parser_->content_length() && *parser_->content_length() > limit)
            return refuse(http::status::payload_too_large, "too_large",
                          "the body is over " + std::to_string(limit) + " bytes");
        // A request without a body is complete with its header, so there is nothing more to read.
        if (parser_->is_done()) return route();
        parser_->body_limit(limit);
        const auto expect = request.find(http::field::expect);
        // Such a client holds its body back until it is told to go on. Rights and length are
        // checked by now, so a request they refuse gets its final answer instead of this one.
        if (expect != request.end() && iequal(expect->value(), "100-continue")) {
            auto going_on = std::make_shared<http::response<http::empty_body>>(http::status::continue_, 11);
            beast::get_lowest_layer(stream_).expires_after(write_time);
            http::async_write(stream_, *going_on,
                              [self = shared(), going_on](beast::error_code failed, std::size_t) {
                                  if (failed) return self->close();
                                  beast::get_lowest_layer(self->stream_).expires_after(request_time);
                                  self->read_body();
                              });
            return;
        }
        read_body();
    }

    // Sets no time limit of its own: the one from read_request() covers header and body together.
    // After a 100 Continue the body gets a new one.
    void read_body() {
        http::async_read(stream_, buffer_, *parser_, [self = shared()](beast::error_code failed, std::size_t) {
            if (self->closed_) return;
            if (failed == http::error::body_limit)
                return self->refuse(http::status::payload_too_large, "too_large",
                                    "the body is over " + std::to_string(body_limit(self->decoded_)) + " bytes", true);
            if (failed) return self->close();
            self->route();
        });
    }

    void route() {
        const auto& request = parser_->get();
        const bool get = request.method() == http::verb::get;
        // /api/session and /api/events are answered here, so they are tested before the "/api/"
        // prefix that hands the rest to the API.
        if (decoded_ == "/api/session") {
            if (!get) return refuse(http::status::method_not_allowed, "method_not_allowed", "/api/session is GET");
            // Without a login the user is null in this answer, not an empty string.
            const nlohmann::json session = {
                {"user", user_.empty() ? nlohmann::json(nullptr) : nlohmann::json(user_)},
                {"role", role_name(role_)},
                {"commands", server_.config.web.commands}};
            return answer(http::status::ok, "application/json", session.dump());
        }
        if (decoded_ == "/api/events") {
            if (!get) return refuse(http::status::method_not_allowed, "method_not_allowed", "/api/events is GET");
            return start_events();
        }
        if (decoded_.starts_with("/api/")) return call_api();
        if (!get) return refuse(http::status::method_not_allowed, "method_not_allowed", "pages are GET");
        serve_page();
    }

    void call_api() {
        // The request's text stays with the reply, whenever that comes.
        struct Held {
            std::string method, path, query, body, user;
        };
        auto held = std::make_shared<Held>();
        // Taking the message out of the parser lets its body, which may be large, be moved instead
        // of copied.
        auto request = parser_->release();
        held->method = std::string(request.method_string());
        held->path = path_;
        held->query = query_;
        held->body = std::move(request.body());
        held->user = user_;
        parser_.reset();
        Request call;
        call.method = held->method;
        call.path = held->path;
        call.query = held->query;
        call.body = held->body;
        call.role = role_;
        call.user = held->user;
        waiting_ = shared();
        std::weak_ptr<Client> weak = weak_from_this();
        // The reply may come on another thread or before handle() returns. Posting it makes the
        // two cases the same: answered() runs on the server's thread after this call. A reply for
        // a connection or a server that has gone is dropped.
        server_.api.handle(call, [poster = server_.poster, weak, held](Answer&& given) {
            poster->post([weak, given = std::move(given)]() mutable {
                if (auto self = weak.lock()) static_cast<Connection*>(self.get())->answered(std::move(given));
            });
        });
    }

    void answered(Answer&& given) {
        if (closed_) return;
        const auto keep = std::move(waiting_);
        response_.emplace();
        if (!given.not_drawn.empty()) response_->set("X-Not-Drawn", printable(given.not_drawn, 1024));
        answer(static_cast<http::status>(given.status), given.content_type, std::move(given.body));
    }

    void serve_page() {
        std::string name;
        const std::string_view path = decoded_;
        if (path == "/") {
            name = "overview.html";
        } else if (path == "/chart") {
            name = "chart.html";
        } else if (path.starts_with("/boards/")) {
            // The number is compared as text: "/boards/3" finds board 3, but "/boards/03" and
            // "/boards/3/" do not.
            const std::string_view number = path.substr(8);
            for (const BoardConfig& board : server_.config.boards)
                if (number == std::to_string(board.number)) name = "board.html";
        } else if (path.starts_with("/static/") && static_name(path.substr(8))) {
            name = path.substr(8);
        }
        std::string content;
        // An unknown path, a missing file and one too large end in the same 404. The file is read
        // anew for each request, so a changed page is served without a restart.
        if (name.empty() || !read_page(server_.pages / name, content))
            return refuse(http::status::not_found, "not_found", "no such page");
        response_.emplace();
        for (const auto& [field, value] : page_headers) response_->set(field, value);
        // A browser may store the page but has to ask again before it uses the copy.
        response_->set(http::field::cache_control, "no-cache");
        answer(http::status::ok, content_type_of(name), std::move(content));
    }

    // `name` is the fixed word a script can tell the refusal by, `message` the text for a person.
    // `end` closes the connection after the answer even when the parser counts the request as
    // done.
    void refuse(http::status status, std::string_view name, std::string_view message, bool end = false) {
        // A body not read yet stays unread: the connection cannot go on after it.
        if (end || !parser_ || !parser_->is_done()) keep_alive_ = false;
        answer(status, "application/json", refusal_body(name, message));
    }

    // Sends `body`; response_ may already hold headers of its own.
    void answer(http::status status, std::string_view content_type, std::string body) {
        if (!response_) response_.emplace();
        response_->version(11);
        response_->result(status);
        response_->set(http::field::content_type, content_type);
        response_->set("X-Content-Type-Options", "nosniff");
        response_->keep_alive(keep_alive_);
        response_->body() = std::move(body);
        // Sets Content-Length from the body, so it comes after the body is in place. On a
        // connection that is kept, this tells the client where the answer ends.
        response_->prepare_payload();
        beast::get_lowest_layer(stream_).expires_after(write_time);
        // The write uses response_ until its handler runs, which is why it is a member. It is
        // dropped there, so that the next answer starts without this one's headers.
        http::async_write(stream_, *response_, [self = shared()](beast::error_code failed, std::size_t) {
            self->response_.reset();
            if (failed || !self->keep_alive_) return self->finish();
            self->read_request();
        });
    }

    void start_events() {
        auto header = std::make_shared<http::response<http::empty_body>>(http::status::ok, 11);
        header->set(http::field::content_type, "text/event-stream");
        header->set(http::field::cache_control, "no-store");
        header->set("X-Accel-Buffering", "no");
        header->set("X-Content-Type-Options", "nosniff");
        header->keep_alive(false);  // the stream ends with the connection
        // The serializer refers to the header without owning it, so the handler holds both until
        // the write is over.
        auto serializer = std::make_shared<http::response_serializer<http::empty_body>>(*header);
        parser_.reset();
        writing_ = true;
        beast::get_lowest_layer(stream_).expires_after(write_time);
        http::async_write_header(stream_, *serializer,
                                 [self = shared(), header, serializer](beast::error_code failed, std::size_t) {
                                     self->writing_ = false;
                                     if (failed) return self->close();
                                     self->out_.clear();
                                     // The snapshot is the first thing on the stream, and
                                     // pump_events() goes on from the cursor returned with it.
                                     self->cursor_ = self->server_.api.events().begin(self->out_);
                                     // Comes before keep_pumping(), which does nothing while
                                     // `streams` is empty.
                                     self->server_.streams.insert(self.get());
                                     self->streaming_ = self;
                                     self->server_.keep_pumping();
                                     self->watch_stream();
                                     self->write_events();
                                 });
    }

    // While a stream is open one read waits on it, with no time limit (a write's limit
    // is set while it is pending, so it is the writes' alone): its end says the client
    // has gone. What a client sends on its stream is not read as a request.
    void watch_stream() {
        if (closed_) return;
        beast::get_lowest_layer(stream_).expires_never();
        stream_.async_read_some(asio::buffer(ignored_), [self = shared()](beast::error_code failed, std::size_t) {
            if (failed) return self->close();
            self->watch_stream();
        });
    }

    void write_events() {
        writing_ = true;
        beast::get_lowest_layer(stream_).expires_after(write_time);
        // out_ is sent without a copy, and writing_ keeps pump_events() from changing it until the
        // handler runs. A client that does not take the text within write_time fails the write and
        // is closed.
        asio::async_write(stream_, asio::buffer(out_), [self = shared()](beast::error_code failed, std::size_t) {
            self->writing_ = false;
            if (failed) return self->close();
            self->last_write_ = Clock::now();
        });
    }

    // After the last answer: TLS says goodbye first.
    void finish() {
        if (closed_) return;
        if constexpr (tls) {
            // The client has two seconds to answer the TLS close; the connection is then closed
            // whatever the outcome.
            beast::get_lowest_layer(stream_).expires_after(2s);
            stream_.async_shutdown([self = shared()](beast::error_code) { self->close(); });
        } else {
            close();
        }
    }

    WebServer::Parts& server_;
    Stream stream_;
    std::string address_;
    beast::flat_buffer buffer_;
    std::optional<http::request_parser<http::string_body>> parser_;
    std::optional<http::response<http::string_body>> response_;
    asio::steady_timer delay_timer_;
    std::shared_ptr<Client> waiting_;  // itself, while an outcome from another thread is due
    std::shared_ptr<Client> streaming_;  // itself, while its event stream is open
    std::string path_;
    std::string query_;
    std::string decoded_;
    std::string authorization_;
    std::string user_;
    Role role_ = Role::viewer;
    bool keep_alive_ = false;
    bool closed_ = false;
    bool writing_ = false;
    // The number of the next event this client's stream is due, as the hub counts them.
    std::uint64_t cursor_ = 0;
    std::string out_;
    std::array<char, 512> ignored_{};  // what a client sends on its event stream
    Clock::time_point last_write_ = Clock::now();
};

}  // namespace

// One accept is pending at a time, and its handler starts the next, whatever became of the socket.
// After stop() it does not, so that io.run() can end.
void WebServer::Parts::accept() {
    acceptor.async_accept([this](beast::error_code failed, tcp::socket socket) {
        if (stopped) return;
        if (failed) {
            // Out of descriptors, most likely: rest a moment rather than spin, and say so
            // once a second at most.
            const auto now = Clock::now();
            if (now - last_accept_line >= 1s) {
                last_accept_line = now;
                log_line("web console: cannot take a connection: %s", failed.message().c_str());
            }
            accept_timer.expires_after(100ms);
            accept_timer.async_wait([this](beast::error_code waited) {
                if (!waited && !stopped) accept();
            });
            return;
        }
        // Open event streams count here too: a connection is in `clients` until it is destroyed.
        if (clients.size() >= static_cast<std::size_t>(WebConfig::max_connections)) {
            refuse_connection(std::move(socket));
        } else if (tls) {
            serve<beast::ssl_stream<beast::tcp_stream>>(std::move(socket));
        } else {
            serve<beast::tcp_stream>(std::move(socket));
        }
        accept();
    });
}

template <class Stream>
void WebServer::Parts::serve(tcp::socket socket) {
    beast::error_code failed;
    const tcp::endpoint peer = socket.remote_endpoint(failed);
    // The client has already gone; the socket closes as it leaves scope.
    if (failed) return;
    std::shared_ptr<Connection<Stream>> connection;
    if constexpr (Connection<Stream>::tls)
        connection = std::make_shared<Connection<Stream>>(*this, Stream(std::move(socket), *tls_context),
                                                          address_of(peer));
    else
        connection = std::make_shared<Connection<Stream>>(*this, Stream(std::move(socket)), address_of(peer));
    // From here the handlers of pending operations hold the connection, as the reference in this
    // function ends with it.
    connection->start();
}

void WebServer::Parts::refuse_connection(tcp::socket socket) {
    // A TLS client could not read a plain-text answer, so its connection is just closed, as is one
    // that comes while most_refusals answers are being written.
    if (tls || refusals >= most_refusals) return;  // closed as it goes
    static const std::string busy =
        "HTTP/1.1 503 Service Unavailable\r\nContent-Type: application/json\r\nConnection: close\r\n"
        "Content-Length: 63\r\n\r\n{\"status\": \"busy\", \"message\": \"too many connections are open\"}";
    ++refusals;
    // The handler holds the socket until the write is over. The text is static for the same
    // reason: Asio sends it without a copy.
    auto held = std::make_shared<tcp::socket>(std::move(socket));
    asio::async_write(*held, asio::buffer(busy), [this, held](beast::error_code, std::size_t) {
        --refusals;
        beast::error_code ignored;
        held->shutdown(tcp::socket::shutdown_both, ignored);
    });
}

void WebServer::Parts::pump_all() {
    last_pump = Clock::now();
    std::vector<std::shared_ptr<Client>> open;
    open.reserve(streams.size());
    // Working from a list of its own lets a stream leave `streams` during the round, and the
    // shared references keep each one alive until the round is over.
    for (Client* stream : streams) open.push_back(stream->shared_from_this());
    for (const auto& stream : open) stream->pump_events();
}

// New events: taken now, or once least_between_takes has passed since the last take.
void WebServer::Parts::woken() {
    if (stopped || woken_timer_set) return;
    // With the last take at 0 ms, a wake at 5 ms sets the timer for 20 ms, and a wake at 25 ms is
    // served at once. With no stream open nothing calls take(), so the hub stays quiet until a new
    // stream begins.
    const auto due = last_pump + least_between_takes;
    if (Clock::now() >= due) return pump_all();
    woken_timer_set = true;
    woken_timer.expires_at(due);
    woken_timer.async_wait([this](beast::error_code failed) {
        woken_timer_set = false;
        if (!failed && !stopped) pump_all();
    });
}

// While a stream is open, its events are taken at least every 20 ms.
void WebServer::Parts::keep_pumping() {
    // The flag allows one chain of timers, however many streams open. The chain ends when
    // `streams` is empty, and start_events() begins it again.
    if (events_timer_set || stopped || streams.empty()) return;
    events_timer_set = true;
    events_timer.expires_after(events_every);
    events_timer.async_wait([this](beast::error_code failed) {
        events_timer_set = false;
        if (failed || stopped) return;
        pump_all();
        keep_pumping();
    });
}

void WebServer::Parts::login_failed(const std::string& user, const std::string& address) {
    ++failures_untold;
    last_failure = "user \"" + printable(user, 64) + "\" from " + address;
    const auto now = Clock::now();
    // Take failures at 0, 0.3 and 0.6 s after a quiet time: the first is told at once, the other
    // two are counted and told in one line at 1 s.
    if (now - last_failure_line >= 1s) return tell_failures();
    if (failure_timer_set) return;
    failure_timer_set = true;
    failure_timer.expires_at(last_failure_line + 1s);
    failure_timer.async_wait([this](beast::error_code failed) {
        failure_timer_set = false;
        if (!failed) tell_failures();
    });
}

// One line a second at most, however many logins fail.
void WebServer::Parts::tell_failures() {
    // stop() calls this as well, so that failures still waiting for the timer reach the log; there
    // may be none.
    if (failures_untold == 0) return;
    last_failure_line = Clock::now();
    if (failures_untold == 1)
        log_line("web console: a wrong password: %s", last_failure.c_str());
    else
        log_line("web console: %ld wrong passwords, the last %s", failures_untold, last_failure.c_str());
    failures_untold = 0;
}

// Parts keeps references, so `config` and `api` have to outlive the server.
WebServer::WebServer(const Config& config, Api& api) : parts_(std::make_unique<Parts>(config, api)) {}

WebServer::~WebServer() { stop(); }

// Does the steps that can fail before the server's thread exists, so that the caller gets the
// reason. start() needs an open() that returned true.
bool WebServer::open(std::string& reason) {
    Parts& parts = *parts_;
    const WebConfig& web = parts.config.web;
    if (!web.users_file.empty()) {
        std::vector<std::string> errors;
        if (!load_users(web.users_file, parts.users, errors)) {
            // load_users() returns false when there is at least one error, so front() exists.
            reason = "web console: users_file " + errors.front();
            return false;
        }
    }
    parts.tls = !web.cert_file.empty();
    if (parts.tls) {
        parts.tls_context.emplace(ssl::context::tls_server);
        ssl::context& context = *parts.tls_context;
        beast::error_code failed;
        context.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                                ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1 | ssl::context::single_dh_use,
                            failed);
        SSL_CTX_set_min_proto_version(context.native_handle(), TLS1_2_VERSION);
        if (!failed) context.use_certificate_chain_file(web.cert_file, failed);
        if (failed) {
            reason = "web console: cert_file \"" + web.cert_file + "\": " + failed.message();
            return false;
        }
        context.use_private_key_file(web.key_file, ssl::context::pem, failed);
        // A key can load and still belong to another certificate; `failed` is then clear, and the
        // reason carries no further message.
        if (failed || SSL_CTX_check_private_key(context.native_handle()) != 1) {
            reason = "web console: key_file \"" + web.key_file + "\" is not the key of cert_file" +
                     (failed ? ": " + failed.message() : std::string());
            return false;
        }
    }
    // An IPv6 host gets brackets, so that its colons are not taken for the one before the port.
    const std::string where = (web.host.find(':') != std::string::npos ? "[" + web.host + "]" : web.host) + ":" +
                              std::to_string(web.port);
    beast::error_code failed;
    tcp::resolver resolver(parts.io);
    const auto endpoints =
        resolver.resolve(web.host, std::to_string(web.port), tcp::resolver::passive | tcp::resolver::numeric_service,
                         failed);
    if (!failed && endpoints.empty()) failed = asio::error::host_not_found;
    if (!failed) {
        // Of the addresses a name resolves to, the first is the one listened on. Each step runs
        // only if those before it succeeded, so `failed` holds the first error.
        const tcp::endpoint endpoint = *endpoints.begin();
        parts.acceptor.open(endpoint.protocol(), failed);
        // Lets a restarted server bind while connections of the one before it are still in
        // TIME_WAIT.
        if (!failed) parts.acceptor.set_option(asio::socket_base::reuse_address(true), failed);
        if (!failed) parts.acceptor.bind(endpoint, failed);
        if (!failed) parts.acceptor.listen(asio::socket_base::max_listen_connections, failed);
    }
    if (failed) {
        reason = "web console: cannot listen on " + where + ": " + failed.message();
        return false;
    }
    // Asked of the socket, not taken from the config: with port 0 the system chooses one, and
    // listening() then gives the real number.
    const tcp::endpoint bound = parts.acceptor.local_endpoint(failed);
    const std::string host = bound.address().is_v6() ? "[" + bound.address().to_string() + "]"
                                                     : bound.address().to_string();
    parts.url = std::string(parts.tls ? "https" : "http") + "://" + host + ":" + std::to_string(bound.port());
    std::error_code missing;
    if (!std::filesystem::is_regular_file(parts.pages / "overview.html", missing))
        log_line("web console: no pages in %s: the API alone is served", parts.pages.c_str());
    {
        const std::lock_guard lock(parts.poster->mutex);
        // Posts before this were dropped. From here they wait in the io_context's queue until
        // start() runs the thread.
        parts.poster->io = &parts.io;
    }
    // Runs on a thread that adds events, so it does no more than post. The hub may keep this
    // callback longer than the server lasts: it shares the poster, which by then drops the
    // handler, so `parts` is not touched.
    parts.api.events().on_new_events([poster = parts.poster, &parts] {
        poster->post([&parts] { parts.woken(); });
    });
    return true;
}

std::string WebServer::listening() const { return parts_->url; }

void WebServer::start() {
    Parts& parts = *parts_;
    parts.work.emplace(parts.io.get_executor());
    // The first accept is set up before the thread exists, so the two cannot use the acceptor at
    // the same time.
    parts.accept();
    parts.thread = std::thread([&parts] { parts.io.run(); });
}

// May be called again, as the destructor does, and without start(): the thread is then not
// joinable, and the part that talks to it is skipped.
void WebServer::stop() {
    Parts& parts = *parts_;
    if (parts.thread.joinable()) {
        // Sockets, timers and the sets of connections belong to the server's thread, so they are
        // closed there.
        asio::post(parts.io, [&parts] {
            parts.stopped = true;
            beast::error_code ignored;
            parts.acceptor.close(ignored);
            parts.events_timer.cancel();
            parts.woken_timer.cancel();
            parts.accept_timer.cancel();
            parts.failure_timer.cancel();
            parts.tell_failures();
            std::vector<std::shared_ptr<Client>> open;
            // close() may drop a connection's last other reference, and its destructor takes it
            // out of `clients`. The references in `open` put that off until neither loop can be
            // upset by it.
            for (Client* client : parts.clients) open.push_back(client->shared_from_this());
            for (const auto& client : open) client->close();
        });
        // With the guard gone, run() returns once the handlers of what was closed have run; with
        // it, join() would never return.
        parts.work.reset();
        parts.checks.stop();
        parts.thread.join();
    }
    parts.checks.stop();
    // A post already begun ends before the lock is given, and later ones from the API or the hub
    // find io null and are dropped. The io_context can then be destroyed.
    const std::lock_guard lock(parts.poster->mutex);
    parts.poster->io = nullptr;
}

}  // namespace vmrgw::web
