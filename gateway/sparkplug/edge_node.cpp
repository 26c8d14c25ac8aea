/*
 * Publishes the boards as devices of a Sparkplug B edge node and takes commands for them. The
 * owners' threads store each point's latest value and each board's state in the board's slot under
 * lock_ and queue the changed points. The node's own thread turns run(): service() brings in
 * connections and commands, then births, deaths and changed values go out in one corked batch. A
 * node birth comes first, a board's birth next, its data only after that, with seq_ counting the
 * messages. Commands become jobs for the board's owner, whose result comes back to post_result().
 */
#include "gateway/sparkplug/edge_node.hpp"

#include <cmath>

#include <mosquitto.h>
#include <nlohmann/json.hpp>

#include "gateway/core/clock.hpp"
#include "gateway/core/layout.hpp"
#include "gateway/core/log.hpp"
#include "gateway/mqtt/mqtt_messages.hpp"

namespace vmrgw {
namespace {

constexpr int batch_ms = 15;  // a turn of the node: the changes of many points go out together
// How long stop() may wait for the last messages, the node's death among them, to leave.
constexpr int linger_ms = 2000;
// Bounds what a flood of retained commands can queue; beyond it they are still refused, only not
// cleared.
constexpr std::size_t most_to_clear = 64;
constexpr std::size_t most_logged = 200;  // of a topic in a log line

std::int64_t epoch_ms_now() { return epoch_ns_now() / ns_per_ms; }

// For topics, which come from outside: bytes other than printable ASCII become '?', so a line feed
// cannot start a false log line. A topic of exactly 200 bytes is shown whole, one of 201 is cut
// and gets the dots.
std::string loggable(const std::string& text) {
    std::string out;
    for (std::size_t i = 0; i < text.size() && i < most_logged; ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        out += c >= 0x20 && c < 0x7F ? static_cast<char>(c) : '?';
    }
    if (text.size() > most_logged) out += "...";
    return out;
}

// NaN is unequal to itself, so without the second test a point that stays NaN would count as
// changed at every poll.
bool same(double a, double b) { return a == b || (std::isnan(a) && std::isnan(b)); }

}  // namespace

EdgeNode::EdgeNode(const Config& config, const std::vector<BoardOwner*>& owners)
    : config_(config), owners_(owners), link_config_(config.mqtt) {
    const SparkplugConfig& sparkplug = config.sparkplug;
    // A client id of its own: a broker ends the older of two connections that share one id.
    // link_config_ is a copy for this reason, and the link keeps a reference to it.
    link_config_.client_id += "-spb";
    const std::string namespace_group = "spBv1.0/" + sparkplug.group_id;
    link_config_.prefix = namespace_group;  // what the link's log lines name
    node_name_ = sparkplug.group_id + "/" + sparkplug.edge_node_id;
    node_birth_topic_ = namespace_group + "/NBIRTH/" + sparkplug.edge_node_id;
    node_death_topic_ = namespace_group + "/NDEATH/" + sparkplug.edge_node_id;
    node_command_topic_ = namespace_group + "/NCMD/" + sparkplug.edge_node_id;
    device_command_prefix_ = namespace_group + "/DCMD/" + sparkplug.edge_node_id + "/";
    // Left empty without a primary host, which on_connected() takes as a host that is online.
    if (!sparkplug.primary_host_id.empty()) state_topic_ = "spBv1.0/STATE/" + sparkplug.primary_host_id;
    boards_.resize(config.boards.size());
    for (std::size_t b = 0; b < config.boards.size(); ++b) {
        // One index b serves config.boards, boards_ and owners_ alike; the device name uses the
        // board's number instead. With group "plant", node "gw1" and board number 3, the birth
        // topic is "spBv1.0/plant/DBIRTH/gw1/board3".
        const BoardConfig& board = config.boards[b];
        const std::string device = "board" + std::to_string(board.number);
        BoardSlot& slot = boards_[b];
        slot.birth_topic = namespace_group + "/DBIRTH/" + sparkplug.edge_node_id + "/" + device;
        slot.data_topic = namespace_group + "/DDATA/" + sparkplug.edge_node_id + "/" + device;
        slot.death_topic = namespace_group + "/DDEATH/" + sparkplug.edge_node_id + "/" + device;
        slot.points.resize(board.points.size());
        // A point is queued at most once (its pending flag), so this room is enough and the
        // owners' threads do not allocate under the lock.
        slot.pending.reserve(board.points.size());
        devices_.emplace(device, b);
    }
    to_clear_.reserve(most_to_clear);
}

EdgeNode::~EdgeNode() { stop(); }

bool EdgeNode::start(std::string& reason) {
    std::vector<std::string> subscriptions{node_command_topic_};
    // The node's own command topic is subscribed in any case, so a host can ask for a rebirth even
    // where writes are turned off.
    if (config_.mqtt.commands) subscriptions.push_back(device_command_prefix_ + "+");
    link_ = std::make_unique<MqttLink>(link_config_, std::move(subscriptions),
                                       LinkEvents{&on_connected, &on_message, &on_drained, this, &on_connecting});
    if (!state_topic_.empty()) link_->subscribe_retained(state_topic_);
    // A first will; on_connecting() replaces it before each attempt.
    link_->set_will(node_death_topic_, node_death_payload(0, epoch_ms_now()), 1, false);
    if (!link_->open(reason)) return false;
    // Only after open() has succeeded, so a failed start leaves no owner with a pointer to this
    // node.
    for (std::size_t b = 0; b < owners_.size(); ++b) owners_[b]->watch(&watch_, b);
    thread_ = std::thread([this] { run(); });
    return true;
}

void EdgeNode::stop() {
    if (thread_.joinable()) {
        {
            const std::lock_guard<std::mutex> guard(lock_);
            stopping_ = true;
        }
        thread_.join();
    }
    // After the join, since the link may be used by one thread at a time. run() has handed over
    // the node's death by then, and close() gives it time to leave.
    if (link_) link_->close(linger_ms);
}

// ---- Owner threads ----

void EdgeNode::on_polled(void* self, std::size_t board, std::size_t point, bool good, double polled) {
    if (!good) return;  // the board's state tells of a failed poll
    auto& node = *static_cast<EdgeNode*>(self);
    const PointConfig& config = node.config_.boards[board].points[point];
    double value = polled;  // what the registers show: a change they do not show is none
    // Compares and publishes the value as the point's layout holds it; a value laid_value()
    // refuses is dropped, and the slot keeps the one before. Derived points are taken as polled.
    if (!config.derived && !laid_value(config.layout, polled, value)) return;
    const std::int64_t now_ms = epoch_ms_now();
    const std::lock_guard<std::mutex> guard(node.lock_);
    BoardSlot& slot = node.boards_[board];
    PointSlot& point_slot = slot.points[point];
    // After on_state() has cleared `has`, the first good poll counts as a change even if the value
    // is the same as before.
    if (point_slot.has && same(point_slot.value, value)) return;
    point_slot.has = true;
    point_slot.value = value;
    point_slot.time_ms = now_ms;
    // Only the point's index is queued, the value stays in the slot: polls of 5, 6 and 7 within
    // one turn give one entry, published as 7.
    if (!point_slot.pending) {
        point_slot.pending = true;
        slot.pending.push_back(point);
    }
}

void EdgeNode::on_state(void* self, std::size_t board, cmdlib::Status status, std::uint32_t) {
    auto& node = *static_cast<EdgeNode*>(self);
    const std::lock_guard<std::mutex> guard(node.lock_);
    BoardSlot& slot = node.boards_[board];
    slot.state = static_cast<int>(status);
    // Its values are stale now: a birth after its return carries only new ones.
    if (status != cmdlib::Status::ok)
        for (PointSlot& point : slot.points) point.has = false;
}

void EdgeNode::post_result(void* self, const WriteResult& result) {
    auto& node = *static_cast<EdgeNode*>(self);
    // The origin is the board index that take_command() put into the job. Only failures are
    // logged.
    const std::size_t b = static_cast<std::size_t>(result.origin);
    if (result.status != cmdlib::Status::ok && b < node.config_.boards.size())
        log_line("sparkplug: DCMD for board%d: %s (%s) after %zu of its writes", node.config_.boards[b].number,
                 status_name(result.status), cmdlib::status_text(result.status), result.done);
}

// ---- Within the link's service(), on the node's thread ----

// bdSeq counts the connections: each CONNECT carries the NDEATH of its own number.
void EdgeNode::on_connecting(void* self) {
    auto& node = *static_cast<EdgeNode*>(self);
    // The will, the node's birth and a death published by run() must carry the same number, so
    // that a host can match a death to its birth. Failed attempts use numbers too: if one takes
    // 255, the next takes 0.
    node.bd_seq_ = node.next_bd_seq_;
    node.next_bd_seq_ = (node.next_bd_seq_ + 1) % 256;
    node.link_->set_will(node.node_death_topic_, node_death_payload(node.bd_seq_, epoch_ms_now()), 1, false);
}

void EdgeNode::on_connected(void* self) {
    auto& node = *static_cast<EdgeNode*>(self);
    // A new connection starts with nothing born, so every value goes out again in births. A
    // host_gone_ left from the last connection would end this one at once.
    node.node_born_ = false;
    // With a primary host the node stays silent until that host's state says online.
    node.host_online_ = node.state_topic_.empty();
    node.host_gone_ = false;
    node.rebirth_asked_ = false;
    for (BoardSlot& board : node.boards_) board.born = false;
}

void EdgeNode::on_message(void* self, const mosquitto_message* message, const mqtt5__property*) {
    auto& node = *static_cast<EdgeNode*>(self);
    if (message == nullptr || message->topic == nullptr) return;
    const std::string topic(message->topic);
    const std::size_t size = message->payload == nullptr ? 0 : static_cast<std::size_t>(message->payloadlen);
    if (message->retain && size == 0) return;  // a retained message cleared: nothing
    const bool state = !node.state_topic_.empty() && topic == node.state_topic_;
    // Tested before the payload is copied, so an oversized message costs no memory here.
    if (size > most_command_bytes) {
        if (state)
            log_line("sparkplug: ignored the state on %s: %zu bytes, more than the %zu it may have",
                     loggable(topic).c_str(), size, most_command_bytes);
        else
            log_line("sparkplug: refused %s: %zu bytes, more than the %zu a command may have; nothing sent",
                     loggable(topic).c_str(), size, most_command_bytes);
        // Left on the broker, it would be refused again at later subscriptions. The state topic is
        // the host's own and is not cleared.
        if (message->retain && !state && node.to_clear_.size() < most_to_clear) node.to_clear_.push_back(topic);
        return;
    }
    const std::string payload(static_cast<const char*>(message->payload), size);
    if (state)
        node.take_host_state(payload);
    else
        node.take_command(topic, payload, message->retain);
}

void EdgeNode::take_host_state(const std::string& payload) {
    // With exceptions off, bad JSON gives a discarded value rather than a throw, which would pass
    // through the library's C callback.
    const nlohmann::json state = nlohmann::json::parse(payload, nullptr, false);
    if (state.is_discarded() || !state.is_object() || !state.contains("online") || !state["online"].is_boolean()) {
        log_line("sparkplug: ignored the state on %s: not JSON with \"online\": true or false", state_topic_.c_str());
        return;
    }
    const bool online = state["online"].get<bool>();
    if (online && !host_online_) log_line("sparkplug: primary host %s is online", config_.sparkplug.primary_host_id.c_str());
    // Only the step from online to offline ends the connection. An offline state met just after
    // connecting leaves the node waiting, or it would reconnect in a circle.
    if (!online && host_online_) {
        log_line("sparkplug: primary host %s is offline: disconnecting, to wait for it again",
                 config_.sparkplug.primary_host_id.c_str());
        host_gone_ = true;
    }
    host_online_ = online;
}

void EdgeNode::take_command(const std::string& topic, const std::string& payload, bool retained) {
    const bool node_command = topic == node_command_topic_;
    // boards_.size() stands for no board. The text after the prefix is looked up whole: "board3"
    // gives that board's index.
    std::size_t b = boards_.size();
    if (!node_command && topic.starts_with(device_command_prefix_)) {
        const auto found = devices_.find(topic.substr(device_command_prefix_.size()));
        if (found != devices_.end()) b = found->second;
    }
    const auto refuse = [&](const std::string& why) {
        log_line("sparkplug: refused %s: %s; nothing sent", loggable(topic).c_str(), why.c_str());
    };
    if (!node_command && b == boards_.size()) return refuse("no such device");
    // Refused before the payload is read, whatever it asks, and for node commands too. run() does
    // the clearing, once service() has returned.
    if (retained) {
        if (to_clear_.size() < most_to_clear) to_clear_.push_back(topic);
        return refuse("a retained command is not carried out (the broker would hand it to every new subscriber); "
                      "it is cleared from the broker");
    }
    std::string why;
    if (node_command) {
        bool rebirth = false;
        if (!read_node_command(payload, rebirth, why)) return refuse(why);
        // Only noted here; run() publishes the birth in the same turn.
        if (rebirth) rebirth_asked_ = true;
        return;
    }
    WriteJob job;
    job.origin = b;
    job.sink = &sink_;
    if (!read_device_command(payload, config_.boards[b], config_.modbus.word_order, job.calls, why)) return refuse(why);
    if (job.calls.empty()) return;  // a coil's false: taken, nothing to call
    // submit() only queues the job: the writes run later on the owner's side, and post_result()
    // logs a failure.
    switch (owners_[b]->submit(std::move(job))) {
        case BoardOwner::Taken::queued: break;
        case BoardOwner::Taken::full: refuse("more than 16 writes are queued for the board"); break;
        case BoardOwner::Taken::stopping: refuse("the gateway is stopping"); break;
    }
}

// ---- The node's thread ----

bool EdgeNode::publish(const std::string& topic, const std::string& payload, bool& held) {
    const MqttLink::Sent sent = link_->publish(topic, payload, 0, false);
    // Tells a message refused for the moment, whose values are worth queuing again, from one that
    // failed for another reason.
    held = sent == MqttLink::Sent::held;
    return sent == MqttLink::Sent::sent;
}

std::vector<MetricValue> EdgeNode::every_metric(std::size_t b) {
    const BoardConfig& board = config_.boards[b];
    std::vector<MetricValue> values(board.points.size());
    const std::int64_t now_ms = epoch_ms_now();
    {
        // Points that are not read have no polled value, so the last written one stands in. This
        // lock is released before lock_ is taken; the two are never held together here.
        const BoardValues& written = owners_[b]->values();
        const std::lock_guard<std::mutex> guard(written.lock);
        for (std::size_t p = 0; p < board.points.size(); ++p)
            if (!board.points[p].read) values[p] = {p, true, written.points[p].value, now_ms};
    }
    const std::lock_guard<std::mutex> guard(lock_);
    BoardSlot& slot = boards_[b];
    for (std::size_t p = 0; p < board.points.size(); ++p) {
        if (!board.points[p].read) continue;
        const PointSlot& point = slot.points[p];
        // A point without a value yet is still listed, marked as having none, since a birth has to
        // name every metric.
        values[p] = {p, point.has, point.value, point.has ? point.time_ms : now_ms};
    }
    // The birth carries these values, so a data message would only repeat them. If the birth is
    // then held back nothing is lost: the values stay in the slots and the next attempt reads them
    // again.
    for (const std::size_t p : slot.pending) slot.points[p].pending = false;
    slot.pending.clear();
    return values;
}

bool EdgeNode::birth_node(std::int64_t now_ms) {
    bool held = false;
    // On failure node_born_ stays false and run() tries again in its next turn.
    if (!publish(node_birth_topic_, node_birth_payload(bd_seq_, now_ms), held)) return false;
    node_born_ = true;
    // The messages after the node's birth are numbered from 1. The boards have to be born again
    // under it, even those born before a rebirth.
    seq_ = 1;
    for (BoardSlot& board : boards_) board.born = false;
    return true;
}

void EdgeNode::serve_board(std::size_t b, std::int64_t now_ms) {
    BoardSlot& slot = boards_[b];
    bool ok = false;
    bool every_value = true;
    std::vector<MetricValue> changed;
    {
        // What to do is settled under the lock and published after it, so the owners' threads do
        // not wait for the link. A call sends one message at most: a birth, a death or the
        // changes.
        const std::lock_guard<std::mutex> guard(lock_);
        ok = slot.state == static_cast<int>(cmdlib::Status::ok);
        if (ok && !slot.born)
            for (std::size_t p = 0; p < slot.points.size(); ++p)
                if (config_.boards[b].points[p].read && !slot.points[p].has) every_value = false;
        if (ok && slot.born && !slot.pending.empty()) {
            changed.reserve(slot.pending.size());
            for (const std::size_t p : slot.pending) {
                PointSlot& point = slot.points[p];
                point.pending = false;
                // A board that failed and came back between two turns has queued points without a
                // value; they are skipped, and the next good poll queues them again.
                if (point.has) changed.push_back({p, true, point.value, point.time_ms});
            }
            slot.pending.clear();
        }
    }
    // -1 means not ok; otherwise the time of the first turn that found the board ok, from which
    // the wait for its birth runs.
    if (!ok) slot.ok_since_ms = -1;
    else if (slot.ok_since_ms < 0) slot.ok_since_ms = now_ms;
    bool held = false;
    if (ok && !slot.born) {
        // Waits for a first value of every read point, but no longer than birth_wait_ms: one point
        // that cannot be read must not keep the whole board unborn.
        if (!every_value && now_ms - slot.ok_since_ms < birth_wait_ms) return;
        if (publish(slot.birth_topic, device_birth_payload(config_.boards[b], every_metric(b), seq_, now_ms), held)) {
            slot.born = true;
            // Counted on only when the message was taken, so a refused one leaves no gap for the
            // host to see; 255 is followed by 0.
            seq_ = (seq_ + 1) % 256;
        }
    } else if (!ok && slot.born) {
        if (publish(slot.death_topic, device_death_payload(seq_, now_ms), held)) {
            slot.born = false;
            seq_ = (seq_ + 1) % 256;
        }
    } else if (!changed.empty()) {
        if (publish(slot.data_topic, device_data_payload(config_.boards[b], changed, seq_, now_ms), held)) {
            // An offline link needs no such care: the next connection starts with births, which
            // carry every value.
            seq_ = (seq_ + 1) % 256;
        } else if (held) {
            // Sent again in a later turn, with the value it has then.
            const std::lock_guard<std::mutex> guard(lock_);
            for (const MetricValue& value : changed) {
                PointSlot& point = slot.points[value.point];
                // on_polled() may have queued the point again since the lock was released; a
                // second entry would send it twice.
                if (!point.pending) {
                    point.pending = true;
                    slot.pending.push_back(value.point);
                }
            }
        }
    }
}

void EdgeNode::run() {
    for (;;) {
        link_->service(batch_ms);
        {
            const std::lock_guard<std::mutex> guard(lock_);
            if (stopping_) break;
        }
        // While the link is down, changes gather in the slots, one entry for each point at most.
        if (!link_->connected()) continue;
        const std::int64_t now_ms = epoch_ms_now();
        // Each way out of the turn from here has to uncork, or the messages would stay held back.
        link_->cork(true);
        while (!to_clear_.empty()) {
            // An empty retained message makes the broker drop the one it holds. The topic is taken
            // off the list even on failure, so this loop ends.
            if (link_->publish(to_clear_.back(), "", 1, true) != MqttLink::Sent::sent)
                log_line("sparkplug: cannot clear the retained command on %s from the broker",
                         loggable(to_clear_.back()).c_str());
            to_clear_.pop_back();
        }
        if (host_gone_) {
            host_gone_ = false;
            if (node_born_) {
                link_->publish(node_death_topic_, node_death_payload(bd_seq_, now_ms), 1, false);
                // Uncorked before reconnect(), which ends the connection without the will: the
                // death has to be on its way by then.
                link_->cork(false);
                link_->reconnect();
                node_born_ = false;
                continue;
            }
        }
        if (rebirth_asked_ && node_born_) {
            log_line("sparkplug: rebirth asked by NCMD");
            // Makes the next lines publish the node's birth and then the boards' births, in this
            // same turn.
            node_born_ = false;
        }
        // Dropped also when the node is not born yet, since the coming birth answers it.
        rebirth_asked_ = false;
        if (!node_born_ && host_online_) birth_node(now_ms);
        if (node_born_)
            for (std::size_t b = 0; b < boards_.size(); ++b) serve_board(b, now_ms);
        link_->cork(false);
    }
    // stop() ends the connection normally, so the broker will not send the will: the death is
    // published here instead. The loop is left before the cork, so nothing holds it back.
    if (link_->connected()) link_->publish(node_death_topic_, node_death_payload(bd_seq_, epoch_ms_now()), 1, false);
}

}  // namespace vmrgw
