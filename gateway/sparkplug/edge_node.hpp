// The gateway as a Sparkplug B edge node, beside the plain MQTT topics and on the same
// broker: a client of its own (its id the plain one's with "-spb"), whose will is NDEATH.
// Each board is a device boardN: DBIRTH once it answers, DDATA with the metrics that
// changed, DDEATH when it stops being ok. NCMD asks for a rebirth; DCMD (with commands =
// true) writes a write point, through its board's owner as a Modbus write would.
//
// As in the MQTT bridge, the owner threads only note their polls and states under a short
// lock (a slot per point, a newer value replacing one not yet sent); the node's own thread
// turns the link every few ms and sends what changed. With primary_host_id no birth goes
// out until the host's retained STATE says it is online, and when it says offline the
// node ends its connection and connects again to wait for it.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "gateway/core/board_owner.hpp"
#include "gateway/core/config.hpp"
#include "gateway/mqtt/mqtt_link.hpp"
#include "gateway/sparkplug/sparkplug_payloads.hpp"

namespace vmrgw {

// A command larger than this is refused unread: no command needs more.
inline constexpr std::size_t most_command_bytes = 64 * 1024;
// A board's birth waits for every read point's first value, up to this long after the
// board answers (a value that does not fit its type never comes: it goes as null).
inline constexpr std::int64_t birth_wait_ms = 1000;

class EdgeNode {
public:
    EdgeNode(const Config& config, const std::vector<BoardOwner*>& owners);
    ~EdgeNode();
    EdgeNode(const EdgeNode&) = delete;
    EdgeNode& operator=(const EdgeNode&) = delete;

    // Before the owners start. False with the reason when the client cannot be set up.
    bool start(std::string& reason);
    // Once the owners have ended: NDEATH, and the link closes.
    void stop();

    const std::string& node_name() const { return node_name_; }  // GROUP/EDGE

private:
    struct PointSlot {
        bool has = false;  // under lock_: a poll gave a value since the board was last ok
        double value = 0;
        std::int64_t time_ms = 0;
        bool pending = false;  // changed, not yet sent
    };
    struct BoardSlot {
        // Under lock_.
        int state = -1;  // the last state told; none yet
        std::vector<PointSlot> points;
        std::vector<std::size_t> pending;  // each point at most once
        // The node's thread's own.
        std::string birth_topic, data_topic, death_topic;
        bool born = false;  // DBIRTH sent on this connection, no DDEATH since
        std::int64_t ok_since_ms = -1;  // when it was first seen ok since it was last not; -1: not ok
    };

    static void on_polled(void* self, std::size_t board, std::size_t point, bool good, double value);
    static void on_state(void* self, std::size_t board, cmdlib::Status status, std::uint32_t changes);
    static void post_result(void* self, const WriteResult& result);
    static void on_connecting(void* self);
    static void on_connected(void* self);
    static void on_message(void* self, const struct mosquitto_message* message,
                           const struct mqtt5__property* properties);
    static void on_drained(void*) {}
    void take_command(const std::string& topic, const std::string& payload, bool retained);
    void take_host_state(const std::string& payload);

    void run();
    bool publish(const std::string& topic, const std::string& payload, bool& held);
    bool birth_node(std::int64_t now_ms);
    void serve_board(std::size_t b, std::int64_t now_ms);
    std::vector<MetricValue> every_metric(std::size_t b);

    const Config& config_;
    std::vector<BoardOwner*> owners_;
    MqttConfig link_config_;  // [mqtt]'s, with the node's own client id
    std::string node_name_;
    std::string node_birth_topic_, node_death_topic_, node_command_topic_, device_command_prefix_, state_topic_;
    std::unordered_map<std::string, std::size_t> devices_;  // boardN: its index
    std::vector<BoardSlot> boards_;
    PollWatch watch_{&on_polled, &on_state, this};
    ResultSink sink_{&post_result, this};
    std::unique_ptr<MqttLink> link_;
    std::thread thread_;

    // The node's thread's own.
    unsigned bd_seq_ = 0;       // of the connection under way
    unsigned next_bd_seq_ = 0;  // of the next
    unsigned seq_ = 0;          // of the next message after NBIRTH
    bool node_born_ = false;    // NBIRTH sent on this connection
    bool host_online_ = false;  // the primary host said so on this connection
    bool host_gone_ = false;    // ... and then offline, after the births
    bool rebirth_asked_ = false;
    std::vector<std::string> to_clear_;  // retained commands' topics, cleared from the loop

    std::mutex lock_;
    bool stopping_ = false;
};

}  // namespace vmrgw
