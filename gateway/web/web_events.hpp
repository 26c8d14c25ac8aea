// The live events of the console: every value a poll gives that differs from the last,
// and every state a board's owner tells, kept in one bounded log that each client reads
// at its own cursor, as Server-Sent Events. A client that falls behind what is kept
// loses the oldest, never the newest: it gets a fresh snapshot and goes on from there.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "cmdlib/checked.hpp"
#include "gateway/core/config.hpp"

namespace vmrgw::web {

class EventHub {
public:
    virtual ~EventHub() = default;
    // A new client's stream: a snapshot event is appended to `out`; returns the cursor
    // after it.
    virtual std::uint64_t begin(std::string& out) = 0;
    // Appends the events after `cursor`, whole, up to about `max_bytes`, as SSE text
    // ("event: value\ndata: {...}\n\n"); a cursor behind what is kept gets a snapshot
    // instead. Returns the new cursor (the same when nothing was there).
    virtual std::uint64_t take(std::uint64_t cursor, std::string& out, std::size_t max_bytes) = 0;
    // Called from a poller's thread when events come after the last take found none; it
    // must only post to the server's thread. Set before the owners start.
    virtual void on_new_events(std::function<void()> wake) = 0;
};

// The hub: a ring of the latest events, numbered in the order they came. The owner
// threads add to it under a short lock and format nothing; each event's text is written
// once, by the first take that reaches it, into its slot's own string, which keeps its
// room for the events after it: once every slot has held an event, adding one allocates
// nothing. The wake is called once after a take that found nothing, when the first
// event comes, and not again until the next take: the server is woken per batch.
class EventLog final : public EventHub {
public:
    // `snapshot` appends the body of a snapshot (the boards as GET /api/boards has them);
    // it is called on the server's thread, without the hub's lock.
    EventLog(std::size_t capacity, std::function<void(std::string&)> snapshot);

    // From the owner threads: a point's new value, a board's new state.
    void add_value(std::int16_t board, const PointConfig& point, double value, std::int64_t epoch_ns);
    void add_state(std::int16_t board, cmdlib::Status status, std::int64_t epoch_ns);

    std::uint64_t begin(std::string& out) override;
    std::uint64_t take(std::uint64_t cursor, std::string& out, std::size_t max_bytes) override;
    void on_new_events(std::function<void()> wake) override;

private:
    struct Event {
        bool is_state = false;
        std::int16_t board = 0;
        const PointConfig* point = nullptr;
        double value = 0;
        cmdlib::Status status = cmdlib::Status::ok;
        std::int64_t epoch_ns = 0;
        bool written = false;  // `text` holds this event's SSE text
        std::string text;
    };
    void add(bool is_state, std::int16_t board, const PointConfig* point, double value, cmdlib::Status status,
             std::int64_t epoch_ns);
    void write_text(Event& event) const;
    std::uint64_t snapshot(std::string& out);

    std::function<void(std::string&)> snapshot_;
    std::function<void()> wake_;
    std::mutex lock_;
    std::vector<Event> ring_;
    std::uint64_t next_ = 0;   // the number the next event gets
    bool wake_armed_ = true;   // no wake since the last take
};

}  // namespace vmrgw::web
