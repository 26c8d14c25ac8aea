#include "gateway/core/board_owner.hpp"

#include <algorithm>
#include <chrono>

#include "boardtext/boardtext.hpp"
#include "gateway/core/clock.hpp"
#include "gateway/core/entry_points.hpp"
#include "gateway/core/layout.hpp"
#include "gateway/core/log.hpp"
#include "gateway/core/memory_file.hpp"
#include "platform/board_memory.hpp"
#include "platform/mailbox_owner.hpp"
#include "platform/spin_policy.hpp"
#include "platform/waits.hpp"

namespace vmrgw {
namespace {

using cmdlib::Status;

constexpr std::int64_t retry_ns = 1000 * ns_per_ms;  // in_use, not_mapped, a held mailbox
constexpr std::int64_t longest_sleep_ns = 1000 * ns_per_ms;
// A board's state is logged and told to the watch at most this often: a board whose
// state flaps (a reply missing every other call) costs one line a second, not one a call.
constexpr std::int64_t state_line_ns = 1000 * ns_per_ms;
// After a write the owner stays awake this long for the next: a burst of writes is then
// carried out without a thread's wake-up before each.
constexpr std::int64_t awake_after_write_ns = 200'000;

// The board did not free its mailbox within the wait limit.
bool held(Status status) { return status == Status::timed_out || status == Status::no_board; }

bool blocked(Status status) { return held(status) || status == Status::in_use || status == Status::not_mapped; }

// A poll's waits sleep from their first timed poll on, without a spin: its value is
// served from memory, so a poll that ends a little later costs no client anything, and
// many boards polled often would otherwise spin on a core for every answer that comes
// later than the spin lasts. A write's call spins as every checked call does.
const platform::ThreadWaits poll_waits{false, 0, nullptr, nullptr, true};

// The thread's waits are poll_waits while it lives.
struct PollWaits {
    PollWaits() { platform::set_thread_waits(&poll_waits); }
    ~PollWaits() { platform::set_thread_waits(nullptr); }
};

std::chrono::steady_clock::time_point time_point_of(std::int64_t ns) {
    return std::chrono::steady_clock::time_point(
        std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::nanoseconds(ns)));
}

}  // namespace

BoardOwner::BoardOwner(const BoardConfig& board, WordOrder order, std::int64_t wait_limit_ns, void (*wake)(void*),
                       void* wake_context)
    : board_(board), order_(order), wait_limit_ns_(wait_limit_ns), wake_main_(wake), wake_context_(wake_context) {
    values_.points.resize(board.points.size());
    due_ns_.assign(board.points.size(), 0);
}

BoardOwner::~BoardOwner() { stop(); }

void BoardOwner::watch(const PollWatch* watch, std::size_t tag) { watchers_.push_back({watch, tag}); }

void BoardOwner::tell_polled(std::size_t point, bool good, double value) const {
    for (const Watcher& watcher : watchers_) watcher.watch->polled(watcher.watch->context, watcher.tag, point, good, value);
}

void BoardOwner::keep_text_replies(std::size_t capacity) { text_reply_.assign(capacity, '\0'); }

void BoardOwner::start() {
    last_turn_ns_.store(clock_ns(), std::memory_order_relaxed);
    thread_ = std::thread([this] { run(); });
}

void BoardOwner::request_stop() {
    {
        const std::lock_guard<std::mutex> guard(queue_lock_);
        stopping_ = true;
        stop_asked_.store(true, std::memory_order_relaxed);
        submissions_.fetch_add(1, std::memory_order_release);
    }
    wake_.notify_one();
}

void BoardOwner::stop() {
    request_stop();
    if (thread_.joinable()) thread_.join();
}

BoardOwner::Taken BoardOwner::submit(WriteJob&& job) {
    {
        const std::lock_guard<std::mutex> guard(queue_lock_);
        if (stopping_) return Taken::stopping;
        if (queue_.size() >= write_queue_capacity) return Taken::full;
        queue_.push_back(std::move(job));
        submissions_.fetch_add(1, std::memory_order_release);
    }
    wake_.notify_one();
    return Taken::queued;
}

bool BoardOwner::alive(std::int64_t now_ns) const {
    // A turn lasts at most a call (two waits) or the longest sleep.
    return now_ns - last_turn_ns() <= 2 * wait_limit_ns_ + longest_sleep_ns + 1000 * ns_per_ms;
}

bool BoardOwner::usable() const { return !looked_ || !blocked(last_); }

Status BoardOwner::call(const PointConfig& point, double& value) {
    return point.entry->call(board_.number, point.axis, value);
}

// A failed call makes every value of the board stale, not only its own point's: the
// board is not known to answer, so none is served until its own poll has come whole
// again. A change of state is told at once if the last was told a second ago or more,
// else by run() once that second is over, folded with the changes since.
void BoardOwner::note_state(Status status) {
    const bool was_usable = usable();
    const bool changed = !looked_ || status != last_;
    looked_ = true;
    last_ = status;
    const std::int64_t now = clock_ns();
    {
        const std::lock_guard<std::mutex> guard(values_.lock);
        values_.state = static_cast<int>(status);
        if (status != Status::ok) forget_polled_values();
    }
    if (changed) {
        ++untold_changes_;
        if (!state_told_ || now - state_told_ns_ >= state_line_ns) tell_state(now);
    }
    if (blocked(status)) probe_due_ns_ = now + retry_ns;
    if (!was_usable && usable()) std::fill(due_ns_.begin(), due_ns_.end(), now);  // every point at once
    if (held(status)) answer_queued(status);
    update_settled(now);
}

// Settled points follow every call: a poll that moved or refreshed their read points, or
// a failure or a wait that made those stale. Clients read them as computed at their read.
void BoardOwner::update_settled(std::int64_t now_ns) {
    for (std::size_t i = 0; i < board_.points.size(); ++i) {
        const PointConfig& point = board_.points[i];
        if (!point.derived) continue;
        bool on = false;
        {
            const std::lock_guard<std::mutex> guard(values_.lock);
            on = settled_now(values_.points, board_, point, wait_limit_ns_, now_ns);
            PointValue& stored = values_.points[i];
            stored.value = on ? 1 : 0;
            stored.registers[0] = on ? 1 : 0;
            stored.good = true;
            stored.taken_ns = now_ns;
        }
        tell_polled(i, true, on ? 1 : 0);
    }
}

void BoardOwner::tell_state(std::int64_t now_ns) {
    if (untold_changes_ > 1)
        log_line("board %d: %s (%s; %u changes in the last second)", board_.number, status_name(last_),
                 cmdlib::status_text(last_), static_cast<unsigned>(untold_changes_));
    else
        log_line("board %d: %s (%s)", board_.number, status_name(last_), cmdlib::status_text(last_));
    for (const Watcher& watcher : watchers_)
        watcher.watch->state(watcher.watch->context, watcher.tag, last_, untold_changes_);
    untold_changes_ = 0;
    state_told_ = true;
    state_told_ns_ = now_ns;
}

void BoardOwner::forget_polled_values() {
    for (PointValue& value : values_.points) value.good = false;
}

void BoardOwner::poll(std::size_t index) {
    const PointConfig& point = board_.points[index];
    double value = 0;
    Status status = Status::ok;
    {
        const PollWaits waits;
        status = call(point, value);
    }
    const std::int64_t now = clock_ns();
    bool good = false;
    {
        const std::lock_guard<std::mutex> guard(values_.lock);
        PointValue& stored = values_.points[index];
        const bool was_good = stored.good;
        stored.good = false;
        if (status == Status::ok && encode_value(point.layout, order_, value, stored.registers)) {
            if (!was_good || stored.value != value) stored.changed_ns = now;
            stored.good = true;
            stored.value = value;
            stored.taken_ns = now;
            good = true;
        }
    }
    tell_polled(index, good, value);
    // At its rate, without a burst to catch up after a long call.
    const std::int64_t period = point.every_ms * ns_per_ms;
    due_ns_[index] += period;
    if (due_ns_[index] <= now) due_ns_[index] = now + period;
    note_state(status);
}

// The region's path may have come to name another file, or none (a board simulator that
// made its file and was started again): the boards are not_mapped until a file is there,
// and then that one is mapped. Whichever owner finds it says so in the log.
bool BoardOwner::region_mapped() {
    const char* reason = nullptr;
    switch (platform::recheck_board_memory_path(reason)) {
    case platform::RegionPath::same: return true;
    case platform::RegionPath::mapped_anew:
        log_line("board memory %s names another file now: mapped it", platform::board_memory_path());
        return true;
    case platform::RegionPath::lost:
        log_line("board memory %s no longer names the file mapped (%s): the boards are not_mapped until it does",
                 platform::board_memory_path(), reason);
        break;
    case platform::RegionPath::not_mapped: break;
    }
    note_state(Status::not_mapped);
    return false;
}

void BoardOwner::probe() {
    if (!region_mapped()) return;
    // A board with text = true is the gateway's only once its character mailbox is too;
    // until then it is in_use (or not_mapped), as for the command mailbox.
    if (board_.text && !text_owned_) {
        const auto segment = static_cast<std::uint16_t>(platform::first_window_segment | board_.number << 8);
        const Status claimed = platform::claim_status(platform::claim_mailbox(segment, platform::Mailbox::character));
        if (claimed != Status::ok) {
            note_state(claimed);
            return;
        }
        text_owned_ = true;
        // An earlier owner (a gateway that ended mid-call, a tool) may have left the board
        // in a download or a line: Ctrl-X ends it, and what it still sends is dropped.
        const Status ended = boardtext::end_what_was_left(board_.number);
        if (ended != Status::ok)
            log_line(
                "board %d: the text channel did not come idle after Ctrl-X (%s); the next text command tries again",
                board_.number, status_name(ended));
    }
    // Claims the command mailbox and waits for it to be free, sending nothing.
    std::uint8_t nothing[1];
    std::int16_t copied = 0;
    Status status = Status::ok;
    {
        const PollWaits waits;
        status = cmdlib::checked::receive_reply(board_.number, nothing, 0, copied);
    }
    note_state(status);
}

// The character mailbox is apart from the command mailbox: its outcome is the
// command's own and leaves the board's state as the polls find it.
void BoardOwner::carry_out_text(WriteJob& job) {
    std::size_t length = 0;
    Status status = Status::refused;
    if (!text_reply_.empty() && job.download && stop_asked_.load(std::memory_order_relaxed)) {
        status = Status::refused;  // the gateway is stopping: not begun
    } else if (!text_reply_.empty() && job.download) {
        // Cut short if the gateway is asked to stop meanwhile: a long file at the board's
        // pace would otherwise hold the gateway's end for as long as it takes.
        MemoryFile file;
        std::string reason;
        if (file.open(job.file, reason)) {
            status = boardtext::download(board_.number, "download", file.path().c_str(), text_reply_.data(),
                                         text_reply_.size(), length, &stop_asked_);
        } else {
            log_line("board %d: download not sent: %s", board_.number, reason.c_str());
            status = Status::unreadable;  // nothing was sent
        }
    } else if (!text_reply_.empty()) {
        status = boardtext::command(board_.number, job.text.c_str(), text_reply_.data(), text_reply_.size(), length);
    }
    WriteResult result{job.origin, status, status == Status::ok ? std::size_t{1} : std::size_t{0}, nullptr, 0};
    result.reply = text_reply_.data();
    result.reply_length = length;
    job.sink->post(job.sink->context, result);
}

void BoardOwner::carry_out(WriteJob& job) {
    if (board_.text && !text_owned_) {
        job.sink->post(job.sink->context, {job.origin, last_, 0, nullptr, 0});  // in_use or not_mapped, sent nothing
        return;
    }
    if (!job.text.empty() || job.download) {
        carry_out_text(job);
        return;
    }
    Status status = Status::ok;
    std::size_t done = 0;
    for (const WriteCall& write : job.calls) {
        double value = write.value;
        status = call(board_.points[write.point], value);
        if (status == Status::ok) {
            const std::lock_guard<std::mutex> guard(values_.lock);
            PointValue& stored = values_.points[write.point];
            stored.value = write.value;
            std::copy(std::begin(write.registers), std::end(write.registers), stored.registers);
            stored.taken_ns = clock_ns();
            // The polls wait until the board is done with it; what they gave before dates
            // from before it (a position from before the move that this waits out).
            if (keeps_mailbox_until_done(*board_.points[write.point].entry)) forget_polled_values();
        }
        // The answer goes first, then those queued behind it.
        if (status != Status::ok) {
            job.sink->post(job.sink->context, {job.origin, status, done, nullptr, 0});
            note_state(status);
            return;
        }
        note_state(status);
        ++done;
    }
    job.sink->post(job.sink->context, {job.origin, status, done, nullptr, 0});
}

void BoardOwner::answer_queued(Status status) {
    std::deque<WriteJob> waiting;
    {
        const std::lock_guard<std::mutex> guard(queue_lock_);
        waiting.swap(queue_);
    }
    for (const WriteJob& job : waiting) job.sink->post(job.sink->context, {job.origin, status, 0, nullptr, 0});
}

void BoardOwner::run() {
    std::size_t first_polls = 0;  // read points polled once since start
    std::vector<bool> polled(board_.points.size(), false);
    std::size_t read_points = 0;
    for (const PointConfig& point : board_.points) read_points += point.polled() ? std::size_t{1} : std::size_t{0};

    probe();
    std::unique_lock<std::mutex> lock(queue_lock_);
    for (;;) {
        const std::int64_t now = clock_ns();
        last_turn_ns_.store(now, std::memory_order_relaxed);
        if (!polled_once_.load(std::memory_order_relaxed) && (first_polls == read_points || !usable())) {
            polled_once_.store(true, std::memory_order_release);
            wake_main_(wake_context_);
        }
        if (!queue_.empty()) {
            WriteJob job = std::move(queue_.front());
            queue_.pop_front();
            lock.unlock();
            carry_out(job);
            awake_until_ns_ = clock_ns() + awake_after_write_ns;
            lock.lock();
            continue;
        }
        if (stopping_) break;
        std::int64_t next = now + longest_sleep_ns;
        if (untold_changes_ != 0) {
            if (now - state_told_ns_ >= state_line_ns) {
                lock.unlock();
                tell_state(now);
                lock.lock();
                continue;
            }
            next = std::min(next, state_told_ns_ + state_line_ns);
        }
        if (usable()) {
            std::size_t soonest = board_.points.size();
            for (std::size_t i = 0; i < board_.points.size(); ++i)
                if (board_.points[i].polled() && (soonest == board_.points.size() || due_ns_[i] < due_ns_[soonest]))
                    soonest = i;
            if (soonest != board_.points.size()) {
                if (due_ns_[soonest] <= now) {
                    lock.unlock();
                    poll(soonest);
                    if (!polled[soonest]) {
                        polled[soonest] = true;
                        ++first_polls;
                    }
                    lock.lock();
                    continue;
                }
                next = std::min(next, due_ns_[soonest]);
            }
        } else {
            if (probe_due_ns_ <= now) {
                lock.unlock();
                probe();
                lock.lock();
                continue;
            }
            next = std::min(next, probe_due_ns_);
        }
        if (now < awake_until_ns_ && now < next) {
            const std::uint32_t seen = submissions_.load(std::memory_order_acquire);
            const std::int64_t until = std::min(awake_until_ns_, next);
            lock.unlock();
            platform::spin_for(until - now, [&] { return submissions_.load(std::memory_order_acquire) != seen; });
            lock.lock();
            awake_until_ns_ = 0;  // one stay awake per write
            continue;
        }
        wake_.wait_until(lock, time_point_of(next));
    }
    lock.unlock();
    if (untold_changes_ != 0) tell_state(clock_ns());  // the last state is told too
    finished_.store(true, std::memory_order_release);
    wake_main_(wake_context_);
}

}  // namespace vmrgw
