/*
 * Keeps the latest events in a ring and turns them into stream text when a reader asks. The adders
 * fill a slot under the lock; next_ gives the event its number and, modulo the ring's size, its
 * slot. A reader's cursor is such a number: take() copies from it up to next_, or falls back to
 * snapshot() once that slot has been written over. on_new_events() has to come before the first
 * add, as wake_ is read without the lock.
 */
#include "gateway/web/web_events.hpp"

#include <utility>

#include "gateway/core/json_text.hpp"
#include "gateway/core/log.hpp"

namespace vmrgw::web {

// A capacity of 0 becomes 1, as slots are found by a remainder of the ring's size.
EventLog::EventLog(std::size_t capacity, std::function<void(std::string&)> snapshot)
    : snapshot_(std::move(snapshot)), ring_(capacity == 0 ? 1 : capacity) {}

void EventLog::on_new_events(std::function<void()> wake) { wake_ = std::move(wake); }

void EventLog::add_value(std::int16_t board, const PointConfig& point, double value, std::int64_t epoch_ns) {
    add(false, board, &point, value, cmdlib::Status::ok, epoch_ns);
}

void EventLog::add_state(std::int16_t board, cmdlib::Status status, std::int64_t epoch_ns) {
    add(true, board, nullptr, 0, status, epoch_ns);
}

void EventLog::add(bool is_state, std::int16_t board, const PointConfig* point, double value, cmdlib::Status status,
                   std::int64_t epoch_ns) {
    bool wake = false;
    {
        const std::lock_guard<std::mutex> guard(lock_);
        // In a ring of 8, event 10 goes to slot 2 and writes over event 2.
        Event& event = ring_[next_ % ring_.size()];
        event.is_state = is_state;
        event.board = board;
        event.point = point;
        event.value = value;
        event.status = status;
        event.epoch_ns = epoch_ns;
        event.written = false;  // its text keeps its room for this one's
        ++next_;
        wake = std::exchange(wake_armed_, false);
    }
    // The lock is released by now, so other adders do not wait for the callback.
    if (wake && wake_) wake_();
}

void EventLog::write_text(Event& event) const {
    std::string& text = event.text;
    text.clear();
    if (event.is_state) {
        text += "event: state\ndata: {\"board\":";
        text += std::to_string(event.board);
        text += ",\"state\":\"";
        text += status_name(event.status);
    } else {
        text += "event: value\ndata: {\"board\":";
        text += std::to_string(event.board);
        text += ",\"point\":\"";
        text += event.point->name;  // [a-z0-9_/-]+: nothing to escape
        text += "\",\"value\":";
        append_point_value(text, *event.point, event.value);
    }
    // The state branch leaves a quoted string open, so it alone needs the closing quote.
    text += event.is_state ? "\",\"time\":\"" : ",\"time\":\"";
    text += utc_time(event.epoch_ns);
    text += "\"}\n\n";
    event.written = true;
}

std::uint64_t EventLog::snapshot(std::string& out) {
    std::uint64_t cursor = 0;
    {
        const std::lock_guard<std::mutex> guard(lock_);
        cursor = next_;
        wake_armed_ = true;
    }
    // Taken after the cursor: an event from before it is in the snapshot, one after it
    // comes next (perhaps again, as the snapshot already has its value).
    out += "event: snapshot\ndata: ";
    snapshot_(out);
    out += "\n\n";
    return cursor;
}

std::uint64_t EventLog::begin(std::string& out) { return snapshot(out); }

std::uint64_t EventLog::take(std::uint64_t cursor, std::string& out, std::size_t max_bytes) {
    {
        const std::lock_guard<std::mutex> guard(lock_);
        wake_armed_ = true;
        // With next_ at 10 and 8 slots, cursor 2 is still served and 1 gets a snapshot. The test
        // keeps the subtraction from wrapping below 0.
        const std::uint64_t oldest = next_ > ring_.size() ? next_ - ring_.size() : 0;
        if (cursor >= oldest && cursor <= next_) {
            const std::size_t start = out.size();
            // The size is tested before an event is added: the last may pass max_bytes, but is
            // whole.
            for (; cursor < next_ && out.size() - start < max_bytes; ++cursor) {
                Event& event = ring_[cursor % ring_.size()];
                if (!event.written) write_text(event);
                out += event.text;
            }
            return cursor;
        }
    }
    // Behind what is kept: the oldest are lost, and a fresh snapshot takes their place.
    return snapshot(out);
}

}  // namespace vmrgw::web
