// One owner thread per board: the only thread that calls on the board. It polls the read
// points at their rates and carries out the writes handed to it, in arrival order, every
// call a checked call with the process's wait limit. A board that stops answering holds
// up only its own owner.
//
// Writes go before polls. A call that ends timed_out or no_board has shown that the board
// did not free its mailbox while it waited: the writes queued behind it get that answer
// at once, unsent, and the owner stops polling until the board frees its mailbox again
// (it looks once a second, sending nothing). So no write waits behind more than one call.
// in_use and not_mapped are tried again every second the same way.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cmdlib/checked.hpp"
#include "gateway/core/config.hpp"
#include "gateway/core/point_values.hpp"

namespace vmrgw {

// A write's outcome, handed back to whoever asked (the Modbus server, the MQTT bridge).
struct WriteResult {
    std::uint64_t origin;   // the asker's own token
    cmdlib::Status status;  // ok: every call of the write handed its packet over
    std::size_t done;       // calls that did
    // A text command's reply (its echo included), valid only during the post.
    const char* reply = nullptr;
    std::size_t reply_length = 0;
};

struct ResultSink {
    void (*post)(void* context, const WriteResult& result);  // called by the owner thread
    void* context;
};

struct WriteCall {
    std::size_t point;           // among the board's points
    double value;                // checked to fit the entry point
    std::uint16_t registers[4];  // the value as the client laid it out, read back later
};

// The calls of one request, carried out in order; the first that fails ends it. A job
// with a text line is a text command instead: the line goes through the character
// mailbox (boardtext::command) and its reply comes back with the result. A download job
// sends a load file's bytes the same way, after the line "download", through loader's
// filter at loader's pace (boardtext::download).
struct WriteJob {
    std::uint64_t origin = 0;
    const ResultSink* sink = nullptr;
    std::vector<WriteCall> calls;
    std::string text;
    bool download = false;
    std::string file;  // a download's bytes, as the load file holds them
};

// Told of each poll and of the board's state, from the owner thread, by a publisher that
// must never slow it: each call only takes a short lock of its own. The state is told as
// it is logged, at most once a second: the latest, with the number of changes since the
// last time it was told (1: just this one).
struct PollWatch {
    void (*polled)(void* context, std::size_t tag, std::size_t point, bool good, double value);
    void (*state)(void* context, std::size_t tag, cmdlib::Status status, std::uint32_t changes);
    void* context;
};

inline constexpr std::size_t write_queue_capacity = 16;

class BoardOwner {
public:
    // `wake` is called from the owner thread when polled_once() or finished() has become
    // true, for a loop that waits for either.
    BoardOwner(const BoardConfig& board, WordOrder order, std::int64_t wait_limit_ns, void (*wake)(void*),
               void* wake_context);
    ~BoardOwner();
    BoardOwner(const BoardOwner&) = delete;
    BoardOwner& operator=(const BoardOwner&) = delete;

    // Before start(): who is told of the polls (`tag` names the board to it; each side
    // that publishes adds its own watch, told in the order added), and room for a text
    // command's reply (a board with text = true).
    void watch(const PollWatch* watch, std::size_t tag);
    void keep_text_replies(std::size_t capacity);

    void start();
    // No more writes are taken; those queued are carried out (or answered), then the
    // thread ends: request_stop() asks, finished() tells, stop() asks and waits.
    void request_stop();
    bool finished() const { return finished_.load(std::memory_order_acquire); }
    // Every read point has been polled once since start, or the board failed first.
    bool polled_once() const { return polled_once_.load(std::memory_order_acquire); }
    void stop();

    enum class Taken : std::uint8_t { queued, full, stopping };
    Taken submit(WriteJob&& job);

    const BoardValues& values() const { return values_; }
    const BoardConfig& board() const { return board_; }
    // When the thread last went round its loop (clock_ns): for the watchdog.
    std::int64_t last_turn_ns() const { return last_turn_ns_.load(std::memory_order_relaxed); }
    bool alive(std::int64_t now_ns) const;

private:
    void run();
    cmdlib::Status call(const PointConfig& point, double& value);
    void note_state(cmdlib::Status status);
    void tell_state(std::int64_t now_ns);
    void forget_polled_values();  // under values_.lock
    void tell_polled(std::size_t point, bool good, double value) const;
    void update_settled(std::int64_t now_ns);
    void poll(std::size_t point);
    void probe();
    bool region_mapped();  // else noted as not_mapped
    void carry_out(WriteJob& job);
    void carry_out_text(WriteJob& job);
    void answer_queued(cmdlib::Status status);
    bool usable() const;  // the last call found the board's mailbox free (or the board's alone)

    const BoardConfig& board_;
    const WordOrder order_;
    const std::int64_t wait_limit_ns_;
    void (*const wake_main_)(void*);
    void* const wake_context_;
    BoardValues values_;
    struct Watcher {
        const PollWatch* watch;
        std::size_t tag;
    };
    std::vector<Watcher> watchers_;
    std::vector<char> text_reply_;

    std::mutex queue_lock_;
    std::condition_variable wake_;
    std::deque<WriteJob> queue_;
    bool stopping_ = false;

    // The owner thread's own: when each read point is due, when to look again.
    std::vector<std::int64_t> due_ns_;
    std::int64_t probe_due_ns_ = 0;
    cmdlib::Status last_ = cmdlib::Status::ok;
    bool looked_ = false;      // a call has been made
    // The state's log line and watch, at most once a second: changes not told yet, and
    // when it was last told.
    std::uint32_t untold_changes_ = 0;
    std::int64_t state_told_ns_ = 0;
    bool state_told_ = false;
    bool text_owned_ = false;  // the character mailbox is the gateway's (text = true)
    // Bumped by every submit and stop request: what the owner watches while it stays
    // awake after a write, for the next one of a burst.
    std::atomic<std::uint32_t> submissions_{0};
    std::int64_t awake_until_ns_ = 0;
    std::atomic<std::int64_t> last_turn_ns_{0};
    std::atomic<bool> stop_asked_{false};  // a download under way is cut short
    std::atomic<bool> finished_{false};
    std::atomic<bool> polled_once_{false};
    std::thread thread_;
};

}  // namespace vmrgw
