#include "platform/checked_status.hpp"

#include <atomic>

namespace platform {
namespace {

// In milliseconds; threads may set and read it at any time.
std::atomic<long long> limit_ms{5000};

}  // namespace

const char* status_text(Status status) {
    switch (status) {
    case Status::ok: return "done";
    case Status::timed_out: return "the board did not answer within the wait limit";
    case Status::no_board: return "no board answers: the window reads as an empty bus";
    case Status::short_reply: return "the reply is shorter than the value it should hold";
    case Status::overflow: return "the board sent more than the reply buffer holds";
    case Status::in_use: return "the mailbox is in use by another program";
    case Status::not_mapped: return "the board memory cannot be mapped";
    case Status::refused:
        return "the request does not fit the mailbox, or names a board or axis out of range; nothing was sent";
    case Status::unreadable: return "the file cannot be read";
    }
    return "unknown status";
}

const char* status_name(Status status) {
    switch (status) {
    case Status::ok: return "ok";
    case Status::timed_out: return "timed_out";
    case Status::no_board: return "no_board";
    case Status::short_reply: return "short_reply";
    case Status::overflow: return "overflow";
    case Status::in_use: return "in_use";
    case Status::not_mapped: return "not_mapped";
    case Status::refused: return "refused";
    case Status::unreadable: return "unreadable";
    }
    return "unknown";
}

void set_wait_limit(std::chrono::milliseconds limit) { limit_ms.store(limit.count(), std::memory_order_relaxed); }

std::chrono::milliseconds wait_limit() { return std::chrono::milliseconds(limit_ms.load(std::memory_order_relaxed)); }

}  // namespace platform
