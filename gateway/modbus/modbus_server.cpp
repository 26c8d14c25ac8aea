/*
 * Serves Modbus TCP clients from the gateway's poll loop: add_descriptors lists what to poll,
 * handle accepts clients and reads their bytes, and whole frames go through answer_request. Reads
 * are answered at once. A write is handed to its board's owner, and its frame stays in the
 * connection's buffer until post_result and take_results bring the outcome back. Slots in
 * connections_ are used again, so a generation number tells an old client's events and results
 * from a new one's. One libmodbus context sends all replies, borrowing a client's socket for one
 * call at a time.
 */
#include "gateway/modbus/modbus_server.hpp"

#include <cerrno>
#include <cstring>

#include <thread>

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <unistd.h>

#include "gateway/core/address.hpp"
#include "gateway/core/clock.hpp"
#include "gateway/core/log.hpp"
#include "platform/board_memory.hpp"
#include "platform/spin_policy.hpp"

namespace vmrgw {
namespace {

constexpr int listen_backlog = 64;
// How long the listener is left alone when a client cannot be taken even with the spare
// descriptor given up, so that its readiness does not spin the loop.
constexpr std::int64_t listener_rest_ns = 100 * ns_per_ms;
// The least time between two log lines of the same throttled kind: one second.
constexpr std::int64_t log_interval_ns = 1000 * ns_per_ms;

// Modbus sends the high byte first: 0x01 0x2C is 300.
std::uint16_t word_at(const std::uint8_t* bytes) { return static_cast<std::uint16_t>(bytes[0] << 8 | bytes[1]); }

// Names a connection across threads in one number, the generation above and the slot in the low 32
// bits: slot 3 in generation 2 is 0x0000000200000003. take_results takes it apart the same way.
std::uint64_t origin_of(std::size_t slot, std::uint32_t generation) {
    return static_cast<std::uint64_t>(generation) << 32 | slot;
}

// Asks the socket rather than the configuration, so a configured port of 0 shows as the port the
// system chose. An IPv6 address is put in brackets to keep its colons apart from the port's.
std::string bound_name(int fd) {
    sockaddr_storage address{};
    socklen_t size = sizeof address;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) return "?";
    const std::string host = address_text(address);
    const std::uint16_t port =
        ntohs(address.ss_family == AF_INET6 ? reinterpret_cast<const sockaddr_in6&>(address).sin6_port
                                            : reinterpret_cast<const sockaddr_in&>(address).sin_port);
    return (address.ss_family == AF_INET6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

// Ports are left out, so two connections from one host count as the same address. Families other
// than IPv4 and IPv6 never match.
bool same_address(const sockaddr_storage& a, const sockaddr_storage& b) {
    if (a.ss_family != b.ss_family) return false;
    if (a.ss_family == AF_INET)
        return reinterpret_cast<const sockaddr_in&>(a).sin_addr.s_addr ==
               reinterpret_cast<const sockaddr_in&>(b).sin_addr.s_addr;
    if (a.ss_family == AF_INET6)
        return std::memcmp(&reinterpret_cast<const sockaddr_in6&>(a).sin6_addr,
                           &reinterpret_cast<const sockaddr_in6&>(b).sin6_addr, sizeof(in6_addr)) == 0;
    return false;
}

// A descriptor held for no use but to be given up in refuse_for_descriptors when the process has
// no other left.
int open_spare() { return ::open("/dev/null", O_RDONLY | O_CLOEXEC); }

}  // namespace

// Keeps pointers to the configuration, the map and the owners' values, so all of these must
// outlive the server.
ModbusServer::ModbusServer(const Config& config, const RegisterMap& map, const std::vector<BoardOwner*>& owners,
                           std::int64_t started_ns, int wake)
    : config_(config), owners_(owners), wake_(wake) {
    served_.config = &config;
    served_.map = &map;
    for (const BoardOwner* owner : owners) served_.values.push_back(&owner->values());
    served_.wait_limit_ns = config.wait_limit_ms * ns_per_ms;
    served_.started_ns = started_ns;
    // Sized once: the slots must not move, since serve_frame works out a slot's number from its
    // address. The size is also the limit on open clients.
    connections_.resize(static_cast<std::size_t>(config.modbus.max_connections));
    // Room for a full queue and one write more per owner, so that posting a result need not
    // allocate while it holds the lock.
    results_.reserve((write_queue_capacity + 1) * owners.size());
    taken_.reserve(results_.capacity());
}

ModbusServer::~ModbusServer() {
    close_all();
    if (context_ != nullptr) {
        modbus_set_socket(context_, -1);
        modbus_free(context_);
    }
    if (image_ != nullptr) modbus_mapping_free(image_);
    if (spare_ >= 0) close(spare_);
}

// Stops at the first failure with its reason and leaves what was already made to the destructor.
// The server must not be polled before this has returned true.
bool ModbusServer::open(std::string& reason) {
    const ModbusConfig& modbus = config_.modbus;
    const std::string port = std::to_string(modbus.port);
    context_ = modbus_new_tcp_pi(modbus.host.c_str(), port.c_str());
    image_ = new_full_image();
    if (context_ == nullptr || image_ == nullptr) {
        reason = std::strerror(errno);
        return false;
    }
    listener_ = modbus_tcp_pi_listen(context_, listen_backlog);
    if (listener_ < 0) {
        reason = "cannot listen on " + modbus.host + ":" + port + ": " + std::strerror(errno);
        return false;
    }
    modbus_set_socket(context_, -1);  // the context only builds and sends replies
    // accept_clients accepts until nothing is waiting, and on a blocking listener that last accept
    // would hold up the whole loop.
    fcntl(listener_, F_SETFL, fcntl(listener_, F_GETFL) | O_NONBLOCK);
    fcntl(listener_, F_SETFD, FD_CLOEXEC);
    listening_ = bound_name(listener_);
    spare_ = open_spare();
    if (spare_ < 0) {
        reason = std::string("cannot open a spare descriptor: ") + std::strerror(errno);
        return false;
    }
    return true;
}

// Adds one entry to polled_ for each descriptor it appends, in the same order, so that handle can
// match them by index. The caller must pass handle the part of the array that begins with the
// first of these.
void ModbusServer::add_descriptors(std::vector<pollfd>& fds) {
    polled_.clear();
    // A negative time means the listener is not resting. Once a rest is over the mark is cleared
    // here, which lets accept_clients run again.
    if (listener_ >= 0 && (listener_rests_until_ < 0 || clock_ns() >= listener_rests_until_)) {
        listener_rests_until_ = -1;
        fds.push_back({listener_, POLLIN, 0});
        polled_.push_back({listener_entry, 0});
    }
    for (std::size_t slot = 0; slot < connections_.size(); ++slot) {
        const Connection& connection = connections_[slot];
        if (connection.fd < 0) continue;
        // A connection whose write is under way is not read: its next frames wait.
        const bool reading = taking_ && connection.pending == 0 && connection.have < sizeof connection.buffer;
        // With no events asked for, poll still reports errors and hang-ups, so a client that goes
        // away during its write is noticed.
        fds.push_back({connection.fd, static_cast<short>(reading ? POLLIN : 0), 0});
        polled_.push_back({slot, connection.generation});
    }
}

void ModbusServer::handle(const pollfd* fds, std::size_t count, std::int64_t now_ns) {
    for (std::size_t i = 0; i < count && i < polled_.size(); ++i) {
        if (fds[i].revents == 0) continue;
        const Polled entry = polled_[i];
        if (entry.slot == listener_entry) {
            // stop_taking may have closed the listener in this same turn, after poll reported it.
            if (listener_ >= 0) accept_clients(now_ns);
            continue;
        }
        Connection& connection = connections_[entry.slot];
        // Closed since the entry was made, and perhaps its slot or descriptor given to
        // a new client: what poll saw was the old one's.
        if (connection.fd < 0 || connection.generation != entry.generation) continue;
        // POLLHUP: both ways are shut, so no answer can reach the client; it comes
        // also while the connection is not read (its write under way), every turn.
        if ((fds[i].revents & (POLLERR | POLLHUP | POLLNVAL)) != 0)
            close_connection(connection, nullptr);
        else
            receive(connection, now_ns);
    }
}

bool ModbusServer::may_log(Throttled& kind, std::int64_t now_ns, std::string& left_out) {
    if (kind.last_ns >= 0 && now_ns - kind.last_ns < log_interval_ns) {
        ++kind.left_out;
        return false;
    }
    left_out = kind.left_out == 0 ? std::string()
                                  : " (and " + std::to_string(kind.left_out) + " more since the last such line)";
    kind.last_ns = now_ns;
    kind.left_out = 0;
    return true;
}

// Called before the new client gets its slot, so the count does not include it.
std::size_t ModbusServer::connections_from(const sockaddr_storage& peer) const {
    std::size_t count = 0;
    for (const Connection& connection : connections_)
        if (connection.fd >= 0 && same_address(connection.peer, peer)) ++count;
    return count;
}

// Gives up the spare descriptor to accept one waiting client and closes it at once. Without this
// the client would stay in the backlog and keep the listener readable in every turn. Returns true
// when a client was taken off, which tells accept_clients to go on.
bool ModbusServer::refuse_for_descriptors(int error, std::int64_t now_ns) {
    sockaddr_storage peer{};
    int fd = -1;
    int accept_error = error;
    if (spare_ >= 0) {
        close(spare_);
        socklen_t size = sizeof peer;
        fd = accept4(listener_, reinterpret_cast<sockaddr*>(&peer), &size, SOCK_CLOEXEC);
        // Kept at once, because the calls that follow may change errno.
        accept_error = errno;
        if (fd >= 0) close(fd);
        spare_ = open_spare();
    }
    // The backlog is empty (accept says EMFILE before it looks at it).
    if (fd < 0 && (accept_error == EAGAIN || accept_error == EWOULDBLOCK) && spare_ >= 0) return false;
    // Either nobody could be taken off the backlog or the spare could not be opened again; another
    // try now would fare no better. The rest also ends the loop in accept_clients, even when this
    // returns true.
    if (fd < 0 || spare_ < 0) listener_rests_until_ = now_ns + listener_rest_ns;
    std::string left_out;
    if (!may_log(descriptors_log_, now_ns, left_out)) return fd >= 0;
    if (fd >= 0)
        log_line("refused a connection from %s: no descriptor is left (%s)%s", address_text(peer).c_str(),
                 std::strerror(error), left_out.c_str());
    else
        log_line("cannot take a connection: no descriptor is left (%s)%s", std::strerror(error), left_out.c_str());
    return fd >= 0;
}

// Takes clients until the backlog is empty or the listener is sent to rest. A client over a limit
// is accepted and closed rather than left waiting, and the loop goes on to the next.
void ModbusServer::accept_clients(std::int64_t now_ns) {
    while (listener_rests_until_ < 0) {
        sockaddr_storage peer{};
        socklen_t size = sizeof peer;
        const int fd = accept4(listener_, reinterpret_cast<sockaddr*>(&peer), &size, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            const int error = errno;
            // An interrupted call, or a client that gave up while it waited: neither says anything
            // about the next one.
            if (error == EINTR || error == ECONNABORTED) continue;
            if (error == EAGAIN || error == EWOULDBLOCK) return;
            if (error == EMFILE || error == ENFILE) {
                if (!refuse_for_descriptors(error, now_ns)) return;
                continue;
            }
            // Anything else (no memory for the socket): the listener rests a moment.
            listener_rests_until_ = now_ns + listener_rest_ns;
            std::string left_out;
            if (may_log(descriptors_log_, now_ns, left_out))
                log_line("cannot take a connection: %s%s", std::strerror(error), left_out.c_str());
            return;
        }
        // The first free slot; none free means max_connections is reached.
        Connection* slot = nullptr;
        for (Connection& connection : connections_)
            if (connection.fd < 0) {
                slot = &connection;
                break;
            }
        const auto refuse = [&](const std::string& why) {
            std::string left_out;
            if (may_log(refused_log_, now_ns, left_out))
                log_line("refused a connection from %s: %s%s", address_text(peer).c_str(), why.c_str(),
                         left_out.c_str());
            close(fd);
        };
        if (slot == nullptr) {
            refuse(std::to_string(config_.modbus.max_connections) + " connections are open (max_connections)");
            continue;
        }
        const std::size_t from_peer = connections_from(peer);
        if (from_peer >= static_cast<std::size_t>(config_.modbus.max_connections_per_address)) {
            refuse(std::to_string(from_peer) + " connections from that address are open "
                                               "(max_connections_per_address)");
            continue;
        }
        const int on = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);  // each reply leaves at once
        slot->fd = fd;
        // Counted up at each new use of the slot, so that poll entries and write results meant for
        // its previous client no longer match.
        ++slot->generation;
        slot->peer = peer;
        // Decided once, when the client connects: one matching prefix is enough, and with an empty
        // write_from it stays false.
        slot->may_write = false;
        for (const Prefix& prefix : config_.modbus.write_from)
            if (prefix_holds(prefix, peer)) slot->may_write = true;
        slot->have = 0;
        slot->pending = 0;
        slot->last_ns = now_ns;
        slot->frame_since_ns = now_ns;
        ++open_count_;
    }
}

// Does one recv per turn, so a busy client cannot keep the others waiting. There must be room in
// the buffer: a recv of zero bytes returns 0 and would look like a client that left.
// add_descriptors asks for no input while the buffer is full.
void ModbusServer::receive(Connection& connection, std::int64_t now_ns) {
    // A signal handled earlier in the turn may have ended the taking after poll reported these
    // bytes.
    if (!taking_ || connection.pending != 0) return;
    const ssize_t got =
        recv(connection.fd, connection.buffer + connection.have, sizeof connection.buffer - connection.have, 0);
    if (got < 0) {
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) close_connection(connection, nullptr);
        return;
    }
    if (got == 0) {
        close_connection(connection, nullptr);
        return;
    }
    if (connection.have == 0) connection.frame_since_ns = now_ns;  // a frame's first bytes
    connection.have += static_cast<std::size_t>(got);
    serve_frames(connection, now_ns);
}

// Serves the whole frames in the buffer one after another, with the current one at its start. It
// stops when a frame is incomplete, when a write is under way or when the connection closes, so
// requests are answered in the order they came.
void ModbusServer::serve_frames(Connection& connection, std::int64_t now_ns) {
    while (taking_ && connection.fd >= 0 && connection.pending == 0 && connection.have >= header_bytes) {
        // MBAP: transaction, protocol 0, the length of what follows (unit and PDU).
        const std::uint16_t protocol = word_at(connection.buffer + 2);
        const std::uint16_t following = word_at(connection.buffer + 4);
        // What follows holds at least the unit and a function code, and at most 254 bytes, as a
        // Modbus TCP frame has 260 in all. A wrong header leaves no way to tell where the next
        // frame begins, so the connection is closed instead of answered.
        if (protocol != 0 || following < 2 || following > MODBUS_TCP_MAX_ADU_LENGTH - 6) {
            close_connection(connection, "not Modbus TCP");
            return;
        }
        // The length field does not count the 6 bytes up to and including itself: a read request
        // with 6 there is 12 bytes long.
        const std::size_t length = 6u + following;
        // The rest of the frame is still to come; what is there stays in the buffer, and
        // close_idle limits the wait.
        if (connection.have < length) return;
        // An exception reply sets the function's top bit: a request with it set could
        // not be answered so that a client tells the two apart.
        if (connection.buffer[header_bytes] >= 0x80) {
            close_connection(connection, "a function code of 0x80 or above");
            return;
        }
        connection.last_ns = now_ns;
        if (!serve_frame(connection, length, now_ns)) return;
        // The frame of a write under way is not dropped, as its reply is built from it later.
        if (connection.pending != 0) return;
        drop_frame(connection, length, now_ns);
    }
}

// Moves what came behind the frame to the start: of 20 bytes with a 12-byte frame, the last 8
// remain. The two ranges may overlap, hence memmove.
void ModbusServer::drop_frame(Connection& connection, std::size_t length, std::int64_t now_ns) {
    connection.have -= length;
    std::memmove(connection.buffer, connection.buffer + length, connection.have);
    connection.frame_since_ns = now_ns;  // the next frame's time runs from here
}

// Answers a read or a refusal right away and hands a write to its board's owner. False means the
// connection was closed because a reply could not be sent, and the caller must leave it alone;
// true may also mean that the answer is still to come.
bool ModbusServer::serve_frame(Connection& connection, std::size_t length, std::int64_t now_ns) {
    Answer answer = answer_request(served_, connection.buffer, length, connection.may_write, now_ns, image_);
    // The exception is named too: a client tool shows only its standard name ("Illegal
    // function" for a client outside write_from), which does not say why.
    const auto refused = [&](const char* why, int code) {
        log_line("refused a write from %s to unit %u: %s (answered exception 0x%02X)",
                 address_text(connection.peer).c_str(), connection.buffer[6], why, code);
    };
    switch (answer.kind) {
    case Answer::Kind::reply: return send_reply(connection, length);
    case Answer::Kind::exception:
        if (answer.refusal != nullptr) refused(answer.refusal, answer.exception);
        return send_exception(connection, answer.exception);
    case Answer::Kind::write: break;
    }
    const std::size_t slot = static_cast<std::size_t>(&connection - connections_.data());
    WriteJob job{origin_of(slot, connection.generation), &sink_, std::move(answer.calls), {}, false, {}};
    switch (owners_[answer.board]->submit(std::move(job))) {
    case BoardOwner::Taken::queued:
        // The frame's length serves as the mark of a write under way too: while it is not 0, the
        // connection is neither read nor closed as idle.
        connection.pending = length;
        // Tells await_outcome that there is a new write worth staying awake for.
        ++handed_over_;
        return true;
    case BoardOwner::Taken::full:
        refused("more than 16 writes are queued for the board", MODBUS_EXCEPTION_SLAVE_OR_SERVER_BUSY);
        return send_exception(connection, MODBUS_EXCEPTION_SLAVE_OR_SERVER_BUSY);
    // The owner is ending: the client gets the same busy answer as for a full queue, but nothing
    // is logged.
    case BoardOwner::Taken::stopping: break;
    }
    return send_exception(connection, MODBUS_EXCEPTION_SLAVE_OR_SERVER_BUSY);
}

// Builds the reply from the request at the start of the buffer and from the image. The context
// holds the socket for this call alone, so that it does not keep a number which may later belong
// to another client.
bool ModbusServer::send_reply(Connection& connection, std::size_t length) {
    modbus_set_socket(context_, connection.fd);
    const int sent = modbus_reply(context_, connection.buffer, static_cast<int>(length), image_);
    modbus_set_socket(context_, -1);
    if (sent < 0) {
        close_connection(connection, nullptr);  // a client that does not take its replies
        return false;
    }
    return true;
}

bool ModbusServer::send_exception(Connection& connection, std::uint8_t code) {
    modbus_set_socket(context_, connection.fd);
    const int sent = modbus_reply_exception(context_, connection.buffer, code);
    modbus_set_socket(context_, -1);
    if (sent < 0) {
        close_connection(connection, nullptr);
        return false;
    }
    return true;
}

// Touches the results under their lock, the atomic flags and the wake descriptor, but not
// connections_, which the loop uses without a lock.
void ModbusServer::post_result(void* context, const WriteResult& result) {
    auto& server = *static_cast<ModbusServer*>(context);
    {
        const std::lock_guard<std::mutex> guard(server.results_lock_);
        server.results_.push_back(result);
        server.posted_.store(true);
    }
    // A loop that waits awake for the outcome sees posted_; else it is woken. (Both
    // flags sequentially consistent: a loop that stops waiting awake looks at posted_
    // once more before it sleeps.)
    if (server.awaiting_.load()) return;
    const std::uint64_t one = 1;
    (void)!write(server.wake_, &one, sizeof one);
}

// Takes the posted results in one swap, so the lock is not held while replies are sent. The flag
// is cleared under the same lock: a result posted later sets it again and is found in the next
// turn.
void ModbusServer::take_results(std::int64_t now_ns) {
    taken_.clear();
    {
        const std::lock_guard<std::mutex> guard(results_lock_);
        taken_.swap(results_);  // the two keep their room between turns
        posted_.store(false, std::memory_order_relaxed);
    }
    for (const WriteResult& result : taken_) {
        const std::size_t slot = result.origin & 0xFFFFFFFFu;
        if (slot >= connections_.size()) continue;
        Connection& connection = connections_[slot];
        // A connection closed meanwhile, or its slot taken by another, gets nothing.
        if (connection.fd < 0 || connection.generation != result.origin >> 32 || connection.pending == 0) continue;
        const std::size_t length = connection.pending;
        // Cleared before the reply, since serve_frames below does nothing while a write is marked
        // as under way.
        connection.pending = 0;
        bool open = true;
        if (result.status == cmdlib::Status::ok) {
            open = send_reply(connection, length);
        } else {
            log_line("write from %s to unit %u failed: %s (%s)", address_text(connection.peer).c_str(),
                     connection.buffer[6], status_name(result.status), cmdlib::status_text(result.status));
            open = send_exception(connection, exception_for(result.status));
        }
        if (!open) continue;
        connection.last_ns = now_ns;
        drop_frame(connection, length, now_ns);
        // Frames that came behind the write already lie in the buffer, and poll reports nothing
        // for them; unless they are served here they would wait until the client sends more.
        serve_frames(connection, now_ns);
    }
}

// Stays awake once for each time new writes were handed over, up to most_ns, and tells whether a
// result is there. When nothing new was handed over since the last call, it only looks at the
// flag, so a slow board does not keep the loop spinning in every turn.
bool ModbusServer::await_outcome(std::int64_t most_ns) {
    if (awaited_ == handed_over_) return posted_.load(std::memory_order_acquire);
    awaited_ = handed_over_;
    awaiting_.store(true);
    platform::spin_for(most_ns, [this] { return posted_.load(std::memory_order_acquire); });
    awaiting_.store(false);
    return posted_.load();
}

// The earliest time at which the loop has something to do for a client or the resting listener, or
// a negative number when there is none. A last whole frame at 10 s with a 60 s idle timeout gives
// 70 s; a part of a frame begun at 20 s with a 5000 ms limit gives 25 s and wins. A connection
// with a write under way has no deadline.
std::int64_t ModbusServer::next_deadline() const {
    std::int64_t soonest = listener_rests_until_;
    const auto take = [&soonest](std::int64_t deadline) {
        if (soonest < 0 || deadline < soonest) soonest = deadline;
    };
    const std::int64_t idle = config_.modbus.idle_timeout_s * 1000 * ns_per_ms;
    const std::int64_t frame = config_.modbus.frame_timeout_ms * ns_per_ms;
    for (const Connection& connection : connections_) {
        if (connection.fd < 0 || connection.pending != 0) continue;
        take(connection.last_ns + idle);
        if (connection.have != 0) take(connection.frame_since_ns + frame);
    }
    return soonest;
}

// Uses the same sums as next_deadline, and the two must stay alike: a deadline reported there but
// not acted on here would wake the loop again and again. last_ns does not move with mere parts of
// a frame, so a client that sends single bytes does not stay open by that.
void ModbusServer::close_idle(std::int64_t now_ns) {
    const std::int64_t idle = config_.modbus.idle_timeout_s * 1000 * ns_per_ms;
    const std::int64_t frame = config_.modbus.frame_timeout_ms * ns_per_ms;
    for (Connection& connection : connections_) {
        if (connection.fd < 0 || connection.pending != 0) continue;
        if (now_ns - connection.last_ns >= idle)
            close_connection(connection, "idle for idle_timeout_s");
        else if (connection.have != 0 && now_ns - connection.frame_since_ns >= frame)
            close_connection(connection, "a frame not whole within frame_timeout_ms");
    }
}

// Closes the listener but leaves the clients open, so that take_results can still answer writes
// under way. A second call, as from close_all, changes nothing.
void ModbusServer::stop_taking() {
    taking_ = false;
    if (listener_ >= 0) {
        close(listener_);
        listener_ = -1;
    }
}

bool ModbusServer::writes_pending() const {
    for (const Connection& connection : connections_)
        if (connection.fd >= 0 && connection.pending != 0) return true;
    return false;
}

// Does nothing on a slot already closed, so open_count_ goes down once per client. The generation
// stays as it is; until the slot is used again, the negative descriptor is what turns late results
// away. Without a reason nothing is logged.
void ModbusServer::close_connection(Connection& connection, const char* why) {
    if (connection.fd < 0) return;
    if (why != nullptr) log_line("closed the connection from %s: %s", address_text(connection.peer).c_str(), why);
    close(connection.fd);
    connection.fd = -1;
    connection.have = 0;
    connection.pending = 0;
    --open_count_;
}

void ModbusServer::close_all() {
    stop_taking();
    for (Connection& connection : connections_) close_connection(connection, nullptr);
}

}  // namespace vmrgw
