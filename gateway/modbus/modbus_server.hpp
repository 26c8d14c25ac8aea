// The Modbus TCP server: one listener and up to max_connections clients, served by one
// loop that never waits on a board or on a client. Each connection's bytes are gathered
// until a whole frame is there (the MBAP header gives its length), so a client that sends
// half a frame holds up no one; libmodbus answers each frame. A write is handed to its
// board's owner thread and answered when that posts the outcome, which wakes the loop;
// meanwhile the connection's next frames wait, and every other connection goes on.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include <poll.h>
#include <sys/socket.h>

#include <modbus/modbus.h>

#include "gateway/core/board_owner.hpp"
#include "gateway/core/config.hpp"
#include "gateway/modbus/requests.hpp"

namespace vmrgw {

class ModbusServer {
public:
    // `wake` is a descriptor the server writes to (an eventfd) when an owner thread has
    // posted a write's outcome; the loop then calls take_results().
    ModbusServer(const Config& config, const RegisterMap& map, const std::vector<BoardOwner*>& owners,
                 std::int64_t started_ns, int wake);
    ~ModbusServer();
    ModbusServer(const ModbusServer&) = delete;
    ModbusServer& operator=(const ModbusServer&) = delete;

    // Binds and listens; false with the reason.
    bool open(std::string& reason);
    const std::string& listening() const { return listening_; }  // "127.0.0.1:1502"

    // The descriptors to wait on: added to `fds`, then handed back with what poll saw.
    // Each entry is matched to its connection by slot and generation, not by descriptor:
    // one closed meanwhile may have given its descriptor to a new client.
    void add_descriptors(std::vector<pollfd>& fds);
    void handle(const pollfd* fds, std::size_t count, std::int64_t now_ns);
    void take_results(std::int64_t now_ns);
    // The soonest moment a connection falls idle or its frame is late, or the listener's
    // rest ends (clock_ns); -1: none.
    std::int64_t next_deadline() const;
    // Closes the connections idle for idle_timeout_s, or whose frame has not come whole
    // within frame_timeout_ms.
    void close_idle(std::int64_t now_ns);

    // After a write has been handed to its owner, waits awake up to `most_ns` for its
    // outcome, which most often comes back within microseconds, rather than sleep in
    // poll and be woken; not where the core is shared (platform::spin_for). Once per
    // write handed over; true when an outcome is there.
    bool await_outcome(std::int64_t most_ns);

    // No new connection and no new request from now on; the writes under way are answered.
    void stop_taking();
    bool writes_pending() const;
    void close_all();

private:
    struct Connection {
        int fd = -1;
        std::uint32_t generation = 0;
        sockaddr_storage peer{};
        bool may_write = false;
        std::uint8_t buffer[MODBUS_TCP_MAX_ADU_LENGTH];
        std::size_t have = 0;
        std::size_t pending = 0;   // the bytes of a write awaiting its owner; 0: none
        std::int64_t last_ns = 0;  // its last whole request, or its connect
        std::int64_t frame_since_ns = 0;  // when the frame in `buffer` began to be taken
    };

    // A poll entry: the slot and generation of its connection; listener_entry: the listener.
    struct Polled {
        std::size_t slot;
        std::uint32_t generation;
    };
    static constexpr std::size_t listener_entry = static_cast<std::size_t>(-1);

    // A kind of log line that may come for every connection an attacker makes: written at
    // most once a second, with the number left out since.
    struct Throttled {
        std::int64_t last_ns = -1;
        std::uint64_t left_out = 0;
    };

    void accept_clients(std::int64_t now_ns);
    // With no descriptor left: takes the next client off the backlog and closes it;
    // false when there was none, or it could not be taken.
    bool refuse_for_descriptors(int error, std::int64_t now_ns);
    bool may_log(Throttled& kind, std::int64_t now_ns, std::string& left_out);
    std::size_t connections_from(const sockaddr_storage& peer) const;
    void receive(Connection& connection, std::int64_t now_ns);
    void serve_frames(Connection& connection, std::int64_t now_ns);
    // One whole frame at the start of the connection's buffer; false when it was closed.
    bool serve_frame(Connection& connection, std::size_t length, std::int64_t now_ns);
    // The frame of `length` at the start of the buffer has been answered.
    void drop_frame(Connection& connection, std::size_t length, std::int64_t now_ns);
    bool send_reply(Connection& connection, std::size_t length);
    bool send_exception(Connection& connection, std::uint8_t code);
    void close_connection(Connection& connection, const char* why);
    static void post_result(void* context, const WriteResult& result);

    const Config& config_;
    std::vector<BoardOwner*> owners_;
    ServedUnits served_;
    const int wake_;
    int listener_ = -1;
    int spare_ = -1;                     // given up to accept a client when none is left
    std::int64_t listener_rests_until_ = -1;  // not polled until then, when even that failed
    std::vector<Polled> polled_;         // one per entry of the last add_descriptors
    Throttled refused_log_;
    Throttled descriptors_log_;
    std::string listening_;
    bool taking_ = true;
    std::vector<Connection> connections_;
    std::size_t open_count_ = 0;
    modbus_t* context_ = nullptr;  // libmodbus: builds and sends every reply
    modbus_mapping_t* image_ = nullptr;
    ResultSink sink_{&post_result, this};

    std::uint64_t handed_over_ = 0;      // writes handed to owners
    std::uint64_t awaited_ = 0;          // of those, the last one await_outcome waited for
    std::atomic<bool> posted_{false};    // results_ holds an outcome
    std::atomic<bool> awaiting_{false};  // the loop waits awake for one: no wake needed
    mutable std::mutex results_lock_;
    std::vector<WriteResult> results_;  // posted by owner threads, at most one per queued write
    std::vector<WriteResult> taken_;    // the loop's, swapped with results_ to answer them
};

}  // namespace vmrgw
