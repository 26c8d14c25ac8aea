// The boards on MQTT: every read point's value and every board's state published to
// the broker (retained), and, with commands = true, the set and text topics carried out
// through the boards' owner threads with a result for each request.
//
// Two kinds of thread meet here, and neither waits on the other for long. The owner
// threads tell of each poll (PollWatch): a short lock, a slot per point, so that a
// value not yet published is replaced by a newer one rather than queued (the count of
// those is logged); they wake no one. The bridge's own thread turns the link (MqttLink)
// every few ms: it takes the commands and hands them to the owners' bounded queues, then
// writes the payloads of what changed and hands them to the link, which refuses rather
// than waits while the broker is slow or away; on every connect it publishes "online",
// the states and every last value again.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "gateway/core/board_owner.hpp"
#include "gateway/core/config.hpp"
#include "gateway/mqtt/mqtt_link.hpp"
#include "gateway/mqtt/mqtt_messages.hpp"

namespace vmrgw {

class MqttBridge {
public:
    MqttBridge(const Config& config, const std::vector<BoardOwner*>& owners);
    ~MqttBridge();
    MqttBridge(const MqttBridge&) = delete;
    MqttBridge& operator=(const MqttBridge&) = delete;

    // Before the owners start: they are told to report to the bridge. False with the
    // reason when the client cannot be set up (a broker not there is no failure).
    bool start(std::string& reason);
    // Once the owners have ended (every result is in): the results go out, then the
    // last word "offline", and the link closes.
    void stop();

    const std::string& broker() const { return broker_; }

private:
    struct PointSlot {
        // Under lock_, from the owner thread.
        bool has = false;                   // a poll gave a value
        double value = 0;                   // the last value a poll gave, as its layout holds it
        std::int64_t changed_epoch_ns = 0;  // the poll that gave it
        std::int64_t latest_epoch_ns = 0;   // the last poll that gave it again
        std::int64_t latest_ns = 0;         // the same, on the gateway's clock
        bool pending = false;               // changed and not yet published
        // The bridge thread's own.
        bool published = false;
        double published_value = 0;
        std::int64_t published_ns = 0;
    };
    struct BoardSlot {
        int state = -1;  // none yet
        std::int64_t state_epoch_ns = 0;
        std::uint32_t state_changes = 1;  // since the state was last told, this one included
        bool state_pending = false;
        std::string topic;                      // PREFIX/board/N
        std::vector<std::string> point_topics;  // by point; empty for a write point
        std::vector<Layout> point_layouts;      // by point: how its value is published
        std::vector<PointSlot> points;
    };
    // A command handed to an owner, until its result comes back.
    struct Asked {
        bool used = false;
        std::string result_topic;
        bool has_id = false;
        std::string id;
        std::string response_topic;  // empty: none
        bool has_correlation = false;
        std::string correlation;
        bool text = false;
    };
    struct Finished {
        std::string topic;
        std::string response_topic;
        bool has_correlation = false;
        std::string correlation;
        Outcome outcome;
        std::string clear_retained;  // a retained command's topic, cleared once answered
    };
    struct Target {
        std::size_t board;
        std::size_t point;  // a write point; text: none
        bool text;
    };
    struct Taken {
        std::size_t board, point;
        double value;
        std::int64_t epoch_ns;
    };

    // Owner threads.
    static void on_polled(void* self, std::size_t board, std::size_t point, bool good, double value);
    static void on_state(void* self, std::size_t board, cmdlib::Status status, std::uint32_t changes);
    static void post_result(void* self, const WriteResult& result);
    // Within the link's service(), on the bridge's thread.
    static void on_connected(void* self);
    static void on_message(void* self, const struct mosquitto_message* message,
                           const struct mqtt5__property* properties);
    static void on_drained(void* self);
    void take_command(const Target& target, const std::string& topic, const std::string& payload, bool retained,
                      Finished& reply, bool& answered);
    void finish(Finished&& finished);  // under lock_
    // Why a request's response topic is not used; nullptr: it is.
    const char* response_topic_refused(const std::string& topic) const;

    // The bridge's thread.
    void run();
    bool publish_value(BoardSlot& board, std::size_t point, double value, std::int64_t epoch_ns, std::int64_t now_ns);
    void heartbeat(std::int64_t now_ns);
    void tell_losses();

    const Config& config_;
    std::vector<BoardOwner*> owners_;
    std::string broker_;
    std::vector<BoardSlot> boards_;
    std::unordered_map<std::string, Target> commands_;  // by topic; read-only once started
    PollWatch watch_{&on_polled, &on_state, this};
    ResultSink sink_{&post_result, this};
    std::unique_ptr<MqttLink> link_;
    std::thread thread_;
    // The bridge thread's own: "online" has gone out on this connection, and nothing of
    // the boards goes before it.
    bool online_ = false;

    std::mutex lock_;
    bool stopping_ = false;
    bool connect_event_ = false;
    bool drained_ = false;
    std::vector<std::pair<std::size_t, std::size_t>> pending_points_;  // each point at most once
    std::vector<std::size_t> pending_states_;
    std::vector<Asked> asked_;       // boards x (the owner's queue + the write under way)
    std::deque<Finished> finished_;  // at most asked_.size() + spare_results
    std::uint64_t merged_ = 0;       // values replaced before they were published
    std::uint64_t lost_results_ = 0;
    std::uint64_t told_merged_ = 0;
    std::uint64_t told_lost_ = 0;
    std::int64_t told_at_ns_ = 0;
};

}  // namespace vmrgw
