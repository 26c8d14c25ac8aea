/*
 * Publishes the boards' polled values and states to an MQTT broker and passes its clients'
 * commands to the boards' owner threads. Owner threads leave values, states and write results in
 * slots and queues guarded by lock_; one bridge thread takes these in batches and publishes with
 * the lock released. A command arrives on that bridge thread, inside the link's service(), and is
 * either answered at once or parked in an asked_ slot until the owner posts its result. The
 * published and online_ bookkeeping belongs to the bridge thread alone. Each reconnect queues
 * every known state and value again.
 */
#include "gateway/mqtt/mqtt_bridge.hpp"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include <mosquitto.h>
#include <mqtt_protocol.h>

#include "gateway/core/clock.hpp"
#include "gateway/core/layout.hpp"
#include "gateway/core/log.hpp"
#include "gateway/core/point_values.hpp"

namespace vmrgw {
namespace {

constexpr std::size_t spare_results = 64;           // refusals waiting to go out, beyond the commands under way
constexpr std::int64_t scan_ns = 1000 * ns_per_ms;  // heartbeats are looked for once a second
constexpr std::int64_t tell_every_ns = 10'000 * ns_per_ms;
constexpr int linger_ms = 2000;  // for the last messages at the end
// A turn of the bridge lasts this long (less when the broker sends something), so that
// the changes of many points go out together, corked into a few TCP segments: a wake per
// batch rather than per value, for at most this much more lag.
constexpr std::int64_t batch_ns = 15 * ns_per_ms;

// Every gateway's default prefix lies under this one.
constexpr std::string_view gateways_root = "vmrkq500";

// Matches whole topic levels: the prefix vmrkq500 covers vmrkq500 itself and vmrkq500/a, but not
// vmrkq5001/a, where the next byte is no slash.
bool under(std::string_view topic, std::string_view prefix) {
    return topic == prefix ||
           (topic.starts_with(prefix) && topic.size() > prefix.size() && topic[prefix.size()] == '/');
}

// A topic from a client, fit for one log line: bytes outside printable ASCII as \xNN,
// and at most 200 of them (the rest marked as cut).
std::string loggable(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size() && i < 200; ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        // The backslash is escaped too, so that a literal \x41 sent by a client cannot be mistaken
        // in the log for an escaped byte.
        if (c >= 0x20 && c < 0x7F && c != '\\') {
            out += static_cast<char>(c);
        } else {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\x%02X", c);
            out += escaped;
        }
    }
    if (text.size() > 200) out += "... (" + std::to_string(text.size()) + " bytes)";
    return out;
}

// Two values are one when equal, or both not a number (each poll of a NaN is no change).
bool same(double a, double b) { return a == b || (std::isnan(a) && std::isnan(b)); }

}  // namespace

MqttBridge::MqttBridge(const Config& config, const std::vector<BoardOwner*>& owners)
    : config_(config), owners_(owners) {
    const MqttConfig& mqtt = config.mqtt;
    // A colon in the host means an IPv6 address, which needs brackets to keep it apart from the
    // port: ::1 with port 1883 becomes [::1]:1883.
    broker_ = (mqtt.host.find(':') != std::string::npos ? "[" + mqtt.host + "]" : mqtt.host) + ":" +
              std::to_string(mqtt.port);
    std::size_t read_points = 0;
    boards_.resize(config.boards.size());
    for (std::size_t b = 0; b < config.boards.size(); ++b) {
        const BoardConfig& board = config.boards[b];
        BoardSlot& slot = boards_[b];
        slot.topic = mqtt.prefix + "/board/" + std::to_string(board.number);
        slot.points.resize(board.points.size());
        slot.point_topics.resize(board.points.size());
        slot.point_layouts.resize(board.points.size());
        for (std::size_t p = 0; p < board.points.size(); ++p) {
            const PointConfig& point = board.points[p];
            slot.point_layouts[p] = point.layout;
            // Only a point that is read gets a value topic, and only one that is not read gets a
            // /set topic; with commands off, the latter has no topic at all.
            if (point.read) {
                slot.point_topics[p] = slot.topic + "/" + point.name;
                ++read_points;
            } else if (mqtt.commands) {
                commands_.emplace(slot.topic + "/" + point.name + "/set", Target{b, p, false});
            }
        }
        if (mqtt.commands && board.text) commands_.emplace(slot.topic + "/text", Target{b, 0, true});
    }
    // The pending flags let a point or board into its list once at a time, so this capacity is
    // enough for all the readable points and no owner has to allocate while it holds lock_.
    pending_points_.reserve(read_points);
    pending_states_.reserve(boards_.size());
    // One slot for each write a board can have queued, and one more per board. With a queue
    // capacity of 16, two boards give 34 slots. A slot's index travels with the write as its
    // origin, so the vector must keep its size from here on.
    asked_.resize(boards_.size() * (write_queue_capacity + 1));
}

MqttBridge::~MqttBridge() { stop(); }

// The link is opened before any owner is told of the bridge, so a failed start leaves no thread
// running and no owner holding a pointer to watch_. The link and the owners keep pointers into
// this object, which must therefore stay at its address.
bool MqttBridge::start(std::string& reason) {
    std::vector<std::string> subscriptions;
    for (const auto& [topic, target] : commands_) subscriptions.push_back(topic);
    link_ = std::make_unique<MqttLink>(config_.mqtt, std::move(subscriptions),
                                       LinkEvents{&on_connected, &on_message, &on_drained, this});
    if (!link_->open(reason)) return false;
    for (std::size_t b = 0; b < owners_.size(); ++b) {
        // The index given here is the one used throughout for boards_ and config_.boards, so
        // owners must come in the configuration's order.
        owners_[b]->watch(&watch_, b);
        if (config_.mqtt.commands && config_.boards[b].text)
            owners_[b]->keep_text_replies(static_cast<std::size_t>(config_.mqtt.text_reply_bytes));
    }
    thread_ = std::thread([this] { run(); });
    return true;
}

// The destructor calls this again after an explicit stop, and the joinable test then skips the
// thread part. The link is closed after the join, because run() still publishes through it on its
// way out.
void MqttBridge::stop() {
    if (thread_.joinable()) {
        {
            // The guard's scope ends before the join: run() needs lock_ to see stopping_, and
            // joining while holding it would never return.
            const std::lock_guard<std::mutex> guard(lock_);
            stopping_ = true;
        }
        thread_.join();
    }
    if (link_) link_->close(linger_ms);
}

// ---- Owner threads ----

void MqttBridge::on_polled(void* self, std::size_t board, std::size_t point, bool good, double polled) {
    if (!good) return;  // the board's state tells of a failed poll
    auto& bridge = *static_cast<MqttBridge*>(self);
    // A change the registers do not show (-2500.75 to -2500.8 on an int32) is none; a
    // settled point's ON or OFF is its own.
    double value = polled;
    // A value that laid_value turns down is dropped before the slot is touched, so it moves
    // neither the value nor the time of the latest poll.
    if (!bridge.config_.boards[board].points[point].derived &&
        !laid_value(bridge.boards_[board].point_layouts[point], polled, value))
        return;
    const std::int64_t epoch = epoch_ns_now();
    const std::int64_t now = clock_ns();
    {
        const std::lock_guard<std::mutex> guard(bridge.lock_);
        PointSlot& slot = bridge.boards_[board].points[point];
        // The latest times advance even when the value stays the same: a heartbeat repeats the
        // value with the time of its last poll, while a change goes out with the time it was first
        // seen.
        slot.latest_epoch_ns = epoch;
        slot.latest_ns = now;
        if (slot.has && same(slot.value, value)) return;
        // A value still pending is overwritten and never published. If 1, 2 and 3 arrive before
        // the bridge takes the point, 3 goes out and merged_ grows by two.
        if (slot.pending) ++bridge.merged_;
        slot.has = true;
        slot.value = value;
        slot.changed_epoch_ns = epoch;
        // The list holds indices, not values. The bridge reads the slot when it takes the list, so
        // a point already queued needs no second entry to have its newest value sent.
        if (!slot.pending) {
            slot.pending = true;
            bridge.pending_points_.emplace_back(board, point);
        }
    }
}

// At most once a second (the owner folds the changes in between): a state not yet
// published is replaced, its changes added.
void MqttBridge::on_state(void* self, std::size_t board, cmdlib::Status status, std::uint32_t changes) {
    auto& bridge = *static_cast<MqttBridge*>(self);
    {
        const std::lock_guard<std::mutex> guard(bridge.lock_);
        BoardSlot& slot = bridge.boards_[board];
        // Kept as an int so that a negative value can stand for a board that has not reported yet;
        // the reconnect code skips such boards.
        slot.state = static_cast<int>(status);
        slot.state_epoch_ns = epoch_ns_now();
        slot.state_changes = slot.state_pending ? slot.state_changes + changes : changes;
        if (slot.state_pending) return;
        slot.state_pending = true;
        bridge.pending_states_.push_back(board);
    }
}

// Turns an owner's result into a message for the client that asked, found through the slot index
// in origin. Everything needed is moved out of the slot before it is reset, because the reset
// clears used and take_command may hand the slot to another command as soon as lock_ is released.
void MqttBridge::post_result(void* self, const WriteResult& result) {
    auto& bridge = *static_cast<MqttBridge*>(self);
    {
        const std::lock_guard<std::mutex> guard(bridge.lock_);
        if (result.origin >= bridge.asked_.size()) return;
        Asked& asked = bridge.asked_[result.origin];
        Finished finished;
        finished.topic = std::move(asked.result_topic);
        finished.response_topic = std::move(asked.response_topic);
        finished.has_correlation = asked.has_correlation;
        finished.correlation = std::move(asked.correlation);
        finished.outcome = outcome_of(result, asked.text);
        finished.outcome.has_id = asked.has_id;
        finished.outcome.id = std::move(asked.id);
        asked = Asked{};
        bridge.finish(std::move(finished));
    }
}

// The caller must hold lock_. The queue is bounded so that a long absence of the broker cannot
// grow it without end: with 34 slots the limit is 98. Once full, it is the new result that is
// dropped and counted, and the older ones stay.
void MqttBridge::finish(Finished&& finished) {
    if (finished_.size() >= asked_.size() + spare_results) {
        ++lost_results_;
        return;
    }
    finished_.push_back(std::move(finished));
}

// ---- Within the link's service(), on the bridge's thread ----

void MqttBridge::on_connected(void* self) {
    auto& bridge = *static_cast<MqttBridge*>(self);
    {
        const std::lock_guard<std::mutex> guard(bridge.lock_);
        bridge.connect_event_ = true;
    }
}

void MqttBridge::on_drained(void* self) {
    auto& bridge = *static_cast<MqttBridge*>(self);
    {
        const std::lock_guard<std::mutex> guard(bridge.lock_);
        bridge.drained_ = true;
    }
}

void MqttBridge::on_message(void* self, const mosquitto_message* message, const mqtt5__property* properties) {
    auto& bridge = *static_cast<MqttBridge*>(self);
    if (message == nullptr || message->topic == nullptr) return;
    const std::string topic(message->topic);
    const auto found = bridge.commands_.find(topic);
    if (found == bridge.commands_.end()) return;
    // The reference stays valid because commands_ is filled in the constructor and not changed
    // afterwards.
    const Target& target = found->second;
    const std::string payload(static_cast<const char*>(message->payload),
                              message->payload == nullptr ? 0 : static_cast<std::size_t>(message->payloadlen));
    // An empty retained message clears one the broker kept: no command.
    if (message->retain && payload.empty()) return;
    Finished reply;
    const BoardSlot& board = bridge.boards_[target.board];
    // The answer goes beside the command: for prefix p and board 1, p/board/1/valve/set is
    // answered on p/board/1/valve/result, and p/board/1/text on p/board/1/text/result.
    reply.topic = target.text
                      ? board.topic + "/text/result"
                      : board.topic + "/" + bridge.config_.boards[target.board].points[target.point].name + "/result";
    char* response = nullptr;
    // The library allocates the string, so it is copied and released with free. A message without
    // this property, or with a topic that is refused, is still carried out and answered on the
    // result topic.
    if (mosquitto_property_read_string(properties, MQTT_PROP_RESPONSE_TOPIC, &response, false) != nullptr) {
        const std::string asked(response);
        std::free(response);
        const char* why = bridge.response_topic_refused(asked);
        if (why == nullptr)
            reply.response_topic = asked;
        else
            log_line("mqtt: %s: not answered on its response topic %s: %s", topic.c_str(), loggable(asked).c_str(),
                     why);
    }
    void* correlation = nullptr;
    std::uint16_t correlation_length = 0;
    // Correlation data is binary and may hold zero bytes, hence the explicit length. The separate
    // flag keeps data of zero length distinct from none at all.
    if (mosquitto_property_read_binary(properties, MQTT_PROP_CORRELATION_DATA, &correlation, &correlation_length,
                                       false) != nullptr) {
        reply.has_correlation = true;
        reply.correlation.assign(static_cast<const char*>(correlation), correlation_length);
        std::free(correlation);
    }
    bool answered = false;
    bridge.take_command(target, topic, payload, message->retain, reply, answered);
    // A retained command is cleared with its answer, so that the broker does not hand it
    // on to every new subscriber; both leave from the bridge's loop, not from within the
    // client's callback, where a publish would take the client's locks in another order.
    if (message->retain) reply.clear_retained = topic;
    // A queued command has its topics and correlation copied into its asked_ slot, so this reply
    // is dropped and post_result builds the real one.
    if (!answered) return;
    {
        const std::lock_guard<std::mutex> guard(bridge.lock_);
        bridge.finish(std::move(reply));
    }
}

// A response topic is the client's word for where the gateway publishes under its own
// name: only one that the site's response_topics allow, never one of a gateway's own
// topics (this one's prefix, or under vmrkq500/ where every default prefix lies).
const char* MqttBridge::response_topic_refused(const std::string& topic) const {
    // Returns null when the topic is allowed, otherwise the reason for the log. The check for a
    // publishable topic also turns down the wildcards + and #.
    if (topic.empty() || mosquitto_pub_topic_check(topic.c_str()) != MOSQ_ERR_SUCCESS)
        return "not a topic to publish to";
    // Tested before the configured filters, so that even a filter of # does not open the gateways'
    // own topics.
    if (under(topic, config_.mqtt.prefix) || under(topic, gateways_root)) return "it lies under a gateway's prefix";
    // With no filters configured the loop does not run and every response topic is refused.
    for (const std::string& filter : config_.mqtt.response_topics) {
        bool matches = false;
        if (mosquitto_topic_matches_sub(filter.c_str(), topic.c_str(), &matches) == MOSQ_ERR_SUCCESS && matches)
            return nullptr;
    }
    return "it matches none of response_topics";
}

// Parses and checks one command, then hands it to the board's owner. On return, answered is true
// when reply already holds the outcome, and false only when the owner took the job and will post
// the result later.
void MqttBridge::take_command(const Target& target, const std::string& topic, const std::string& payload, bool retained,
                              Finished& reply, bool& answered) {
    Outcome& outcome = reply.outcome;
    const CommandRequest request = target.text ? parse_text(payload) : parse_set(payload);
    // Copied before the first refusal, so that a refused command's answer still carries the id its
    // client gave.
    outcome.has_id = request.has_id;
    outcome.id = request.id;
    answered = true;
    // Takes no lock itself, because one of its calls below is made while lock_ is held.
    const auto refuse = [&](const std::string& status, const std::string& message) {
        outcome.status = status;
        outcome.message = message;
        if (target.text) outcome.has_reply = true;
        log_line("mqtt: %s %s: %s", status == "busy" ? "put off" : "refused", topic.c_str(), message.c_str());
    };
    // Comes before the payload's own errors, so a malformed retained command gets this reason too.
    // As nothing retained passes this point, an asked_ slot has no need to remember a topic to
    // clear.
    if (retained)
        return refuse("refused",
                      "a retained command is not carried out (the broker would hand it to every new "
                      "subscriber); it was cleared from the broker");
    if (!request.message.empty()) return refuse("refused", request.message);

    WriteJob job;
    job.sink = &sink_;
    if (target.text) {
        job.text = request.line;
    } else {
        const PointConfig& point = config_.boards[target.board].points[target.point];
        std::string why;
        // Fills the job when there is something to send. A write that calls for nothing is
        // answered ok here, without a slot and without the owner.
        switch (check_write(point, target.point, config_.modbus.word_order, request.value, job, why)) {
        case WriteCheck::send: break;
        case WriteCheck::nothing: outcome.status = "ok"; return;
        case WriteCheck::refused: return refuse("refused", why);
        }
    }
    // The size serves as the mark for no free slot, since valid indices end one below it.
    std::size_t slot = asked_.size();
    {
        const std::lock_guard<std::mutex> guard(lock_);
        for (std::size_t i = 0; i < asked_.size(); ++i)
            if (!asked_[i].used) {
                slot = i;
                break;
            }
        if (slot == asked_.size()) return refuse("busy", "too many commands are under way");
        // The slot is filled before submit, because the owner's thread may post the result before
        // submit even returns. The fields are copied, not moved: if the owner does not take the
        // job, the answer still goes out from reply.
        Asked& asked = asked_[slot];
        asked.used = true;
        asked.result_topic = reply.topic;
        asked.has_id = request.has_id;
        asked.id = request.id;
        asked.response_topic = reply.response_topic;
        asked.has_correlation = reply.has_correlation;
        asked.correlation = reply.correlation;
        asked.text = target.text;
    }
    job.origin = slot;
    const BoardOwner::Taken taken = owners_[target.board]->submit(std::move(job));
    if (taken == BoardOwner::Taken::queued) {
        answered = false;
        return;
    }
    {
        const std::lock_guard<std::mutex> guard(lock_);
        // The job was not taken, and the client is answered from reply, so the slot goes back at
        // once.
        asked_[slot] = Asked{};
    }
    if (taken == BoardOwner::Taken::full) return refuse("busy", "more than 16 writes are queued for the board");
    refuse("refused", "the gateway is stopping");
}

// ---- The bridge's thread ----

bool MqttBridge::publish_value(BoardSlot& board, std::size_t point, double value, std::int64_t epoch_ns,
                               std::int64_t now_ns) {
    // Returns false only when the link held the message back, which asks the caller to try again
    // later. Offline and failed return true, since the next connect queues every value anew.
    PointSlot& slot = board.points[point];
    if (!online_) return true;  // published again once "online" has gone out
    // The board's index is recovered from its position, so the argument must be an element of
    // boards_ itself and not a copy.
    const bool derived = config_.boards[static_cast<std::size_t>(&board - boards_.data())].points[point].derived;
    const std::string payload =
        derived ? settled_payload(value != 0, epoch_ns) : value_payload(board.point_layouts[point], value, epoch_ns);
    const MqttLink::Sent sent = link_->publish(board.point_topics[point], payload, 0, true);
    if (sent == MqttLink::Sent::offline) online_ = false;
    switch (sent) {
    case MqttLink::Sent::sent:
        // Written without lock_: these three fields are used by the bridge thread alone, and the
        // owners write only the others in the slot.
        slot.published = true;
        slot.published_value = value;
        slot.published_ns = now_ns;
        return true;
    case MqttLink::Sent::held: return false;
    case MqttLink::Sent::offline:
    case MqttLink::Sent::failed: return true;  // published again at the next connect
    }
    return true;
}

// Repeats values that have not been published for a whole period, counted from the last publish of
// any kind, so a value that keeps changing needs no heartbeat. Must be called without lock_, which
// it takes itself. The candidates are copied under the lock, then filtered and published outside
// it.
void MqttBridge::heartbeat(std::int64_t now_ns) {
    const std::int64_t period = static_cast<std::int64_t>(config_.mqtt.heartbeat_s) * 1000 * ns_per_ms;
    const std::int64_t wait_limit_ns = config_.wait_limit_ms * ns_per_ms;
    std::vector<Taken> due;
    {
        const std::lock_guard<std::mutex> guard(lock_);
        for (std::size_t b = 0; b < boards_.size(); ++b)
            for (std::size_t p = 0; p < boards_[b].points.size(); ++p) {
                const PointSlot& slot = boards_[b].points[p];
                // A pending point is left out because its change goes out in a coming turn anyway.
                if (!slot.published || slot.pending || now_ns - slot.published_ns < period) continue;
                due.push_back({b, p, slot.value, slot.latest_epoch_ns});
            }
    }
    // A value no longer fresh, as a Modbus read would find it, is not told again: the
    // board's state says why. Looked at outside lock_, so that no thread holds both locks.
    std::erase_if(due, [&](const Taken& taken) {
        const BoardValues& values = owners_[taken.board]->values();
        const std::lock_guard<std::mutex> guard(values.lock);
        return !fresh(values.points[taken.point], config_.boards[taken.board].points[taken.point], wait_limit_ns,
                      now_ns);
    });
    // A held message ends the round. The points not reached keep their old published_ns and so are
    // still due at the next scan.
    for (const Taken& taken : due)
        if (!publish_value(boards_[taken.board], taken.point, taken.value, taken.epoch_ns, now_ns)) break;
}

// The counters only grow, so each line reports the difference from what was last told: 12 merged
// after 5 told gives 7. The totals are copied first so that no logging happens under lock_.
void MqttBridge::tell_losses() {
    std::uint64_t merged = 0;
    std::uint64_t lost = 0;
    {
        const std::lock_guard<std::mutex> guard(lock_);
        merged = merged_;
        lost = lost_results_;
    }
    if (merged != told_merged_)
        log_line("mqtt: %llu value changes were replaced by later ones before the broker took them",
                 static_cast<unsigned long long>(merged - told_merged_));
    if (lost != told_lost_)
        log_line("mqtt: %llu command results were lost: the broker was away or slow",
                 static_cast<unsigned long long>(lost - told_lost_));
    told_merged_ = merged;
    told_lost_ = lost;
}

// Each turn services the link, takes all pending work under lock_, publishes it unlocked, then
// locks again to put back what the link held. Working on the taken copies keeps the owners from
// waiting on the network.
void MqttBridge::run() {
    const std::string status_topic = config_.mqtt.prefix + "/status";
    std::vector<std::pair<std::size_t, std::size_t>> points;
    // The same capacity as the list it is swapped with, since the two exchange buffers every turn.
    points.reserve(pending_points_.capacity());
    std::vector<Taken> values;
    values.reserve(pending_points_.capacity());
    std::vector<std::size_t> states;
    states.reserve(boards_.size());
    struct StateValue {
        int state;
        std::int64_t epoch_ns;
        std::uint32_t changes;
    };
    std::vector<StateValue> state_values(boards_.size());
    std::deque<Finished> results;
    std::int64_t next_scan = clock_ns() + scan_ns;
    std::int64_t stop_deadline = 0;
    // After the first offline answer the rest of the batch is answered offline without trying the
    // link, until a reconnect sets online_ again.
    const auto publish = [&](const std::string& topic, const std::string& payload, int qos, bool retain,
                             const std::string* correlation) {
        if (!online_) return MqttLink::Sent::offline;
        const MqttLink::Sent sent = link_->publish(topic, payload, qos, retain, correlation);
        if (sent == MqttLink::Sent::offline) online_ = false;
        return sent;
    };

    std::unique_lock<std::mutex> lock(lock_);
    for (;;) {
        // The broker's messages (commands among them) and the batch's wait, off the lock:
        // the owners meanwhile only fill their slots, and wake no one.
        lock.unlock();
        link_->service(static_cast<int>(batch_ns / ns_per_ms));
        lock.lock();
        drained_ = false;
        const bool reconnected = connect_event_;
        connect_event_ = false;
        if (reconnected) {
            // Everything again: a broker that restarted may have lost what it retained.
            for (std::size_t b = 0; b < boards_.size(); ++b) {
                BoardSlot& board = boards_[b];
                if (board.state >= 0 && !board.state_pending) {
                    board.state_pending = true;
                    pending_states_.push_back(b);
                }
                for (std::size_t p = 0; p < board.points.size(); ++p) {
                    PointSlot& slot = board.points[p];
                    // Cleared even for a point already pending; otherwise the comparison with
                    // published_value below would skip a value the broker may no longer have.
                    slot.published = false;
                    if (slot.has && !slot.pending) {
                        slot.pending = true;
                        pending_points_.emplace_back(b, p);
                    }
                }
            }
        }
        // The local list was emptied in the last turn, so the swap also leaves the shared one
        // empty; points and results work the same way.
        states.swap(pending_states_);
        for (const std::size_t b : states) {
            boards_[b].state_pending = false;
            state_values[b] = {boards_[b].state, boards_[b].state_epoch_ns, boards_[b].state_changes};
            boards_[b].state_changes = 1;  // published again after a reconnect as itself alone
        }
        points.swap(pending_points_);
        values.clear();
        for (const auto& [b, p] : points) {
            PointSlot& slot = boards_[b].points[p];
            slot.pending = false;
            values.push_back({b, p, slot.value, slot.changed_epoch_ns});
        }
        points.clear();
        results.swap(finished_);
        // Read under the same lock as the queues, so results queued before the stop are in this
        // batch or an earlier one.
        const bool stopping = stopping_;
        lock.unlock();

        std::int64_t now = clock_ns();
        link_->cork(true);
        // The status goes out first, because values, states and results are sent only while
        // online_ is true.
        if (reconnected) online_ = link_->publish(status_topic, "online", 1, true) == MqttLink::Sent::sent;
        std::vector<std::size_t> states_back;
        for (const std::size_t b : states) {
            const StateValue& told = state_values[b];
            if (publish(boards_[b].topic + "/state",
                        state_payload(static_cast<cmdlib::Status>(told.state), told.epoch_ns, told.changes), 1, true,
                        nullptr) == MqttLink::Sent::held)
                states_back.push_back(b);
        }
        states.clear();
        std::vector<Taken> values_back;
        for (const Taken& taken : values) {
            BoardSlot& board = boards_[taken.board];
            const PointSlot& slot = board.points[taken.point];
            // A value that changed and came back within a batch needs no message: after 5 was
            // published, 6 and then 5 again leaves 5 pending, which equals published_value.
            if (slot.published && same(slot.published_value, taken.value)) continue;
            if (!publish_value(board, taken.point, taken.value, taken.epoch_ns, now)) values_back.push_back(taken);
        }
        std::deque<Finished> results_back;
        std::uint64_t lost = 0;
        for (Finished& finished : results) {
            const std::string payload = result_payload(finished.outcome);
            MqttLink::Sent sent = publish(finished.topic, payload, 1, false, nullptr);
            // The order matters: the result topic, then the client's response topic, then the
            // clearing of the retained command, each tried only if the one before was sent.
            if (sent == MqttLink::Sent::sent && !finished.response_topic.empty())
                sent = publish(finished.response_topic, payload, 1, false,
                               finished.has_correlation ? &finished.correlation : nullptr);
            if (sent == MqttLink::Sent::sent && !finished.clear_retained.empty() &&
                publish(finished.clear_retained, "", 1, true, nullptr) != MqttLink::Sent::sent)
                log_line("mqtt: cannot clear the retained command on %s from the broker",
                         finished.clear_retained.c_str());
            // Only a held result is kept for another try. One that met an offline link or failed
            // is counted as lost, since a reconnect does not bring results back as it does values.
            if (sent == MqttLink::Sent::held)
                results_back.push_back(std::move(finished));
            else if (sent != MqttLink::Sent::sent)
                ++lost;
        }
        results.clear();
        // Read again because the publishing above may have taken a while, and the heartbeat and
        // the stop deadline are measured from this time.
        now = clock_ns();
        if (now >= next_scan) {
            heartbeat(now);
            if (now - told_at_ns_ >= tell_every_ns) {
                tell_losses();
                told_at_ns_ = now;
            }
            next_scan = now + scan_ns;
        }
        link_->cork(false);

        lock.lock();
        // Counted locally until now because lost_results_ is guarded by lock_, which was free
        // during the publishing.
        lost_results_ += lost;
        for (const std::size_t b : states_back) {
            BoardSlot& board = boards_[b];
            // A newer state may have arrived while unlocked. It stays, and the held one adds only
            // its changes: 2 held and 1 new make 3.
            if (!board.state_pending) {
                board.state_changes = state_values[b].changes;
                board.state_pending = true;
                pending_states_.push_back(b);
            } else {
                board.state_changes += state_values[b].changes;
            }
        }
        // Only the index is queued again. The slot still holds the newest value, so a change that
        // came in meanwhile is not overwritten.
        for (const Taken& taken : values_back) {
            PointSlot& slot = boards_[taken.board].points[taken.point];
            if (!slot.pending) {
                slot.pending = true;
                pending_points_.emplace_back(taken.board, taken.point);
            }
        }
        // Taken from the back and pushed to the front, which keeps the order: A and B held with C
        // newly finished gives A, B, C. This can take the queue past its limit, which finish()
        // allows for by testing with >=.
        while (!results_back.empty()) {
            finished_.push_front(std::move(results_back.back()));
            results_back.pop_back();
        }
        if (stopping) {
            // Set once, in the first turn that sees the stop. From then on the loop ends when no
            // results are left or after two seconds, whichever comes first; pending values are not
            // waited for.
            if (stop_deadline == 0) stop_deadline = now + linger_ms * ns_per_ms;
            if (finished_.empty() || now >= stop_deadline) break;
        }
    }
    // tell_losses() locks lock_ itself, so it must be free here.
    lock.unlock();
    tell_losses();
    // Retained, so that later subscribers also see the gateway as gone. It is the last publish;
    // stop() then closes the link with time for it to leave.
    if (online_) link_->publish(status_topic, "offline", 1, true);
}

}  // namespace vmrgw
