// The live events of the console: every value a poll gives that differs from the last,
// and every state a board's owner tells, kept in one bounded log that each client reads
// at its own cursor, as Server-Sent Events. A client that falls behind what is kept
// loses the oldest, never the newest: it gets a fresh snapshot and goes on from there.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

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

}  // namespace vmrgw::web
