// The gateway's link to its MQTT broker, on libmosquitto (MQTT 5): the connection, with
// its will ("offline", retained), credentials and TLS; the client's loop, turned by one
// thread (the bridge's) through service(), which connects again after a failure (1 s,
// doubling to 30 s, and 1 s again only after a connection that held 60 s, so that two
// clients with one id do not take the session from each other once a second); the
// subscriptions made again on every connect. Every call on the
// client comes from that one thread, so a batch of messages can be held back from the
// socket (cork) and leave in a few TCP segments rather than one each. publish() never
// waits: it hands the message to libmosquitto, or refuses it while the broker is away or
// while too many messages are still on their way to it, so that nothing piles up
// without a bound.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "gateway/core/config.hpp"

struct mosquitto;
struct mosquitto_message;
struct mqtt5__property;

namespace vmrgw {

// Called within service().
struct LinkEvents {
    void (*connected)(void* context);  // after the subscriptions were asked for
    // A message on a subscribed topic, with its MQTT 5 properties (may be null).
    void (*message)(void* context, const mosquitto_message* message, const mqtt5__property* properties);
    void (*drained)(void* context);  // the messages on their way fell below half the bound
    void* context;
    // Just before each attempt to connect: the moment to set_will() for that connection.
    void (*connecting)(void* context) = nullptr;
};

inline constexpr int most_on_the_way = 4096;  // messages handed over, not yet sent (QoS 0) or acknowledged

class MqttLink {
public:
    MqttLink(const MqttConfig& config, std::vector<std::string> subscriptions, LinkEvents events);
    ~MqttLink();
    MqttLink(const MqttLink&) = delete;
    MqttLink& operator=(const MqttLink&) = delete;

    // Sets the client up; a broker that is not there yet is no failure. False with the
    // reason (a password file that cannot be read, TLS files the library refuses).
    bool open(std::string& reason);
    // Before open(): a topic subscribed with the messages the broker retains on it handed
    // over at once (a host's state), unlike the commands.
    void subscribe_retained(std::string topic);
    // The will of the next connection, in place of "offline" on PREFIX/status.
    void set_will(const std::string& topic, const std::string& payload, int qos, bool retain);
    // Ends the connection now (no will) and connects again after the first delay.
    void reconnect();
    // One turn: connects when it is time to, and runs the client's loop for up to
    // `wait_ms` (it returns sooner when the broker sends something).
    void service(int wait_ms);
    // Holds what is published back from the socket until cork(false).
    void cork(bool on);
    bool connected() const { return connected_; }

    enum class Sent : std::uint8_t { sent, held, offline, failed };
    // `correlation`: the MQTT 5 correlation data the message carries, for a response.
    Sent publish(const std::string& topic, const std::string& payload, int qos, bool retain,
                 const std::string* correlation = nullptr);

    // Turns the loop up to `linger_ms` for the messages on their way, then disconnects
    // (the will is not sent) and logs how many messages went out.
    void close(int linger_ms);

private:
    void failed(int result);
    static void on_connect(mosquitto*, void* self, int reason, int flags, const mqtt5__property*);
    static void on_disconnect(mosquitto*, void* self, int reason, const mqtt5__property*);
    static void on_message(mosquitto*, void* self, const mosquitto_message* message, const mqtt5__property*);
    static void on_publish(mosquitto*, void* self, int mid, int reason, const mqtt5__property*);

    const MqttConfig& config_;
    const std::vector<std::string> subscriptions_;
    const LinkEvents events_;
    const std::string status_topic_;
    std::vector<std::string> retained_subscriptions_;
    std::string will_topic_;  // empty: "offline" on status_topic_
    std::string will_payload_;
    int will_qos_ = 1;
    bool will_retain_ = true;
    bool will_changed_ = false;
    bool reconnecting_ = false;  // reconnect() asked; not a broker gone
    mosquitto* client_ = nullptr;
    bool closing_ = false;  // close() has begun
    bool closed_ = false;

    // The servicing thread's own.
    bool socket_open_ = false;    // an attempt or a connection is under way
    bool connected_ = false;      // CONNACK taken, not lost since
    bool was_connected_ = false;  // since the last attempt began
    std::int64_t connected_ns_ = 0;
    bool taken_over_ = false;  // the broker gave the session to another client with our id
    int delay_ms_ = 1000;
    std::int64_t next_attempt_ns_ = 0;
    bool told_unreachable_ = false;
    int on_the_way_ = 0;
    std::uint64_t published_[2] = {0, 0};  // by QoS, told at the end
};

}  // namespace vmrgw
