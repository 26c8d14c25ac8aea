/*
 * Keeps one libmosquitto client connected to a broker, with no thread of its own: the caller's
 * repeated service() calls do the connecting, reading, writing and keep-alive. open() prepares the
 * client, and must succeed before service() has anything to do. The library's callbacks run inside
 * these calls, keep the connection flags and pass events on through LinkEvents. A connection that
 * ends goes through failed(), which sets the time of the next attempt. publish() counts messages
 * up and on_publish() counts them down, which bounds how many are under way. close() lets those
 * drain before it disconnects.
 */
#include "gateway/mqtt/mqtt_link.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <mutex>

#include <thread>

#include <mosquitto.h>
#include <mqtt_protocol.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include "gateway/core/clock.hpp"
#include "gateway/core/log.hpp"

namespace vmrgw {
namespace {

constexpr int first_delay_ms = 1000;
// Waits between attempts run 1, 2, 4, 8, 16 and then 30 s.
constexpr int longest_delay_ms = 30000;
constexpr std::int64_t held_ns = 60'000 * ns_per_ms;  // a connection that held this long starts the delay again
constexpr int most_packets = 1000;                    // read or written in one turn, until the socket would block

const char* offline_word = "offline";

// The first line of the password file, without its line end.
bool read_password(const std::string& path, std::string& password, std::string& reason) {
    std::ifstream file(path);
    if (!file) {
        reason = "cannot read password_file " + path + ": " + std::strerror(errno);
        return false;
    }
    // An empty file gives an empty password, not a failure. getline() drops only the '\n', so the
    // '\r' of a file with Windows line ends is taken off next.
    std::getline(file, password);
    if (!password.empty() && password.back() == '\r') password.pop_back();
    return true;
}

// A host with a ':' is an IPv6 address and gets brackets, so that the port stands apart: "::1"
// with 1883 gives "[::1]:1883".
std::string broker_name(const MqttConfig& config) {
    const bool bracketed = config.host.find(':') != std::string::npos;
    return (bracketed ? "[" + config.host + "]" : config.host) + ":" + std::to_string(config.port);
}

// The library's set-up and clean-up are global to the process, so links are counted: the first one
// sets it up and the last one cleans it up. The lock is held across both calls, so that no second
// link goes ahead before the set-up is done.
void library_users(int change) {
    static std::mutex lock;
    static int users = 0;
    const std::lock_guard<std::mutex> guard(lock);
    if (users == 0 && change > 0) mosquitto_lib_init();
    users += change;
    if (users == 0 && change < 0) mosquitto_lib_cleanup();
}

}  // namespace

MqttLink::MqttLink(const MqttConfig& config, std::vector<std::string> subscriptions, LinkEvents events)
    : config_(config),
      subscriptions_(std::move(subscriptions)),
      events_(events),
      status_topic_(config.prefix + "/status") {
    library_users(+1);
}

MqttLink::~MqttLink() {
    // The client goes before the count drops, since the last user's leaving cleans up the library.
    if (client_ != nullptr) mosquitto_destroy(client_);
    library_users(-1);
}

// Makes no connection; the first service() does. Each set-up step runs only while result is still
// a success, so the first error is the one reported. After a failure past mosquitto_new() the
// client stays for the destructor to free.
bool MqttLink::open(std::string& reason) {
    // The client starts with a clean session, so on_connect() subscribes anew each time. The last
    // argument comes back to each callback as self.
    client_ = mosquitto_new(config_.client_id.c_str(), true, this);
    if (client_ == nullptr) {
        reason = std::string("cannot make an MQTT client: ") + std::strerror(errno);
        return false;
    }
    mosquitto_int_option(client_, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
    // One thread makes every call on the client, and a message published is written to
    // the socket at once, so that cork() holds it.
    mosquitto_threaded_set(client_, false);
    mosquitto_int_option(client_, MOSQ_OPT_TCP_NODELAY, 1);  // each value leaves at once, not behind an ACK
    mosquitto_connect_v5_callback_set(client_, &on_connect);
    mosquitto_disconnect_v5_callback_set(client_, &on_disconnect);
    mosquitto_message_v5_callback_set(client_, &on_message);
    mosquitto_publish_v5_callback_set(client_, &on_publish);
    // By default the broker publishes a retained "offline" on the status topic if the connection
    // drops. After set_will() this is skipped, and service() sets that will before it connects.
    int result = will_topic_.empty()
                     ? mosquitto_will_set_v5(client_, status_topic_.c_str(),
                                             static_cast<int>(std::strlen(offline_word)), offline_word, 1, true,
                                             nullptr)
                     : MOSQ_ERR_SUCCESS;
    if (result == MOSQ_ERR_SUCCESS && !config_.username.empty()) {
        std::string password;
        if (!config_.password_file.empty() && !read_password(config_.password_file, password, reason)) return false;
        result = mosquitto_username_pw_set(client_, config_.username.c_str(),
                                           config_.password_file.empty() ? nullptr : password.c_str());
        std::fill(password.begin(), password.end(), '\0');
    }
    // TLS is used only when ca_file is given; without it the connection is plain.
    if (result == MOSQ_ERR_SUCCESS && !config_.ca_file.empty()) {
        result = mosquitto_tls_set(client_, config_.ca_file.c_str(), nullptr,
                                   config_.cert_file.empty() ? nullptr : config_.cert_file.c_str(),
                                   config_.key_file.empty() ? nullptr : config_.key_file.c_str(), nullptr);
        if (result != MOSQ_ERR_SUCCESS) {
            reason =
                std::string("cannot set up TLS with ca_file, cert_file and key_file: ") + mosquitto_strerror(result);
            return false;
        }
    }
    if (result != MOSQ_ERR_SUCCESS) {
        reason = std::string("cannot set up the MQTT client: ") + mosquitto_strerror(result);
        return false;
    }
    return true;
}

// Takes effect at the next connect, where on_connect() goes through this list.
void MqttLink::subscribe_retained(std::string topic) { retained_subscriptions_.push_back(std::move(topic)); }

// Only stores the will. The broker learns of a will when a client connects, so a live connection
// keeps its old one until reconnect() or a loss brings a new connect.
void MqttLink::set_will(const std::string& topic, const std::string& payload, int qos, bool retain) {
    will_topic_ = topic;
    will_payload_ = payload;
    will_qos_ = qos;
    will_retain_ = retain;
    will_changed_ = true;
}

// Does nothing without an open socket, as the next attempt is then due anyway. The flag tells
// failed() that this end was wanted. A normal disconnect makes the broker discard the will rather
// than publish it.
void MqttLink::reconnect() {
    if (client_ == nullptr || !socket_open_ || closing_) return;
    reconnecting_ = true;
    mosquitto_disconnect_v5(client_, MQTT_RC_NORMAL_DISCONNECTION, nullptr);
}

// Each end of a connection or attempt that service() finds comes here. The result serves only for
// the log text.
void MqttLink::failed(int result) {
    socket_open_ = false;
    connected_ = false;
    if (closing_) return;  // the end of a clean disconnect
    const std::int64_t now = clock_ns();
    // A wanted reconnect waits the first delay, logs nothing and leaves the growing delay as it
    // was.
    if (reconnecting_) {
        reconnecting_ = false;
        next_attempt_ns_ = now + first_delay_ms * ns_per_ms;
        return;
    }
    // Only a connection that held for 60 s resets the delay. If the next wait is 16 s and the
    // broker drops the link after 10 s, the wait is still 16 s; after 60 s it would be 1 s. Having
    // connected at all lets the next failure be logged again.
    if (was_connected_) {
        if (now - connected_ns_ >= held_ns) delay_ms_ = first_delay_ms;
        told_unreachable_ = false;
    }
    // The delay still grows here, so two clients with one id do not push each other out at a
    // constant fast pace.
    if (taken_over_) {
        taken_over_ = false;
        told_unreachable_ = true;  // the broker is there
        log_line(
            "mqtt: the broker at %s gave the session of client id %s to another client with that id "
            "(session taken over); connecting again in %d s",
            broker_name(config_).c_str(), config_.client_id.c_str(), delay_ms_ / 1000);
    } else if (!told_unreachable_) {
        const char* why = result == MOSQ_ERR_ERRNO ? std::strerror(errno) : mosquitto_strerror(result);
        log_line("mqtt: no broker at %s (%s); trying again in %d s, then at growing intervals of up to %d s",
                 broker_name(config_).c_str(), why, delay_ms_ / 1000, longest_delay_ms / 1000);
        told_unreachable_ = true;
    }
    next_attempt_ns_ = now + delay_ms_ * ns_per_ms;
    // Doubled only after use, so the wait just logged is the one that applies.
    delay_ms_ = std::min(2 * delay_ms_, longest_delay_ms);
}

// One turn, which waits for at most about wait_ms. The caller must keep calling it. Without a
// usable client it sleeps, so that the caller's loop does not spin.
void MqttLink::service(int wait_ms) {
    if (client_ == nullptr || closed_) {
        std::this_thread::sleep_for(std::chrono::milliseconds(wait_ms));
        return;
    }
    if (!socket_open_) {
        const std::int64_t now = clock_ns();
        // Sleeps for the shorter of the two times: with 700 ms to go and wait_ms at 10, it returns
        // after 10 ms and the caller gets on with its work.
        if (now < next_attempt_ns_) {
            std::this_thread::sleep_for(
                std::chrono::nanoseconds(std::min<std::int64_t>(next_attempt_ns_ - now, wait_ms * ns_per_ms)));
            return;
        }
        was_connected_ = false;
        // Called before the will is looked at, so that a will set within this event goes out with
        // this very connect.
        if (events_.connecting != nullptr) events_.connecting(events_.context);
        if (will_changed_) {
            // The library keeps the will for later connects, so it is handed over once per change.
            // If that fails, it is logged and the connect goes ahead.
            will_changed_ = false;
            const int set = mosquitto_will_set_v5(client_, will_topic_.c_str(), static_cast<int>(will_payload_.size()),
                                                  will_payload_.data(), will_qos_, will_retain_, nullptr);
            if (set != MOSQ_ERR_SUCCESS) log_line("mqtt: cannot set the will on %s: %s", will_topic_.c_str(),
                                                  mosquitto_strerror(set));
        }
        // Success means only that the attempt is under way. connected_ stays false until
        // on_connect() hears that the broker accepted.
        const int result =
            mosquitto_connect_bind_async(client_, config_.host.c_str(), config_.port, config_.keepalive_s, nullptr);
        if (result != MOSQ_ERR_SUCCESS) {
            failed(result);
            return;
        }
        socket_open_ = true;
    }
    // The client's loop by its parts, on the broker's socket alone: mosquitto_loop() would
    // also wake for the byte libmosquitto writes to its own pipe at each publish.
    pollfd socket{mosquitto_socket(client_), POLLIN, 0};
    // Asked for only while there is something to write: an idle socket is nearly always writable,
    // and poll() would return at once each turn.
    if (mosquitto_want_write(client_)) socket.events |= POLLOUT;
    // The library may have closed the socket itself since the last turn. poll() ignores a negative
    // descriptor and would just wait.
    if (socket.fd < 0) {
        failed(MOSQ_ERR_NO_CONN);
        return;
    }
    // A signal is no loss of the connection: revents is still 0, so the turn goes on to the upkeep
    // below.
    if (poll(&socket, 1, wait_ms) < 0 && errno != EINTR) {
        failed(MOSQ_ERR_ERRNO);
        return;
    }
    int result = MOSQ_ERR_SUCCESS;
    // A hang-up or socket error also goes to the read, which returns the failure.
    if ((socket.revents & (POLLIN | POLLHUP | POLLERR)) != 0) result = mosquitto_loop_read(client_, most_packets);
    if (result == MOSQ_ERR_SUCCESS && (socket.revents & POLLOUT) != 0)
        result = mosquitto_loop_write(client_, most_packets);
    // Needed even in a quiet turn, since this sends the keep-alive pings and notices when their
    // answers stay away.
    if (result == MOSQ_ERR_SUCCESS) result = mosquitto_loop_misc(client_);
    if (result != MOSQ_ERR_SUCCESS) failed(result);
}

// While on, the kernel holds back partly filled packets, so that many small messages share them;
// turning it off sends what is left. Does nothing while not connected.
void MqttLink::cork(bool on) {
    const int fd = connected_ ? mosquitto_socket(client_) : -1;
    if (fd < 0) return;
    const int flag = on ? 1 : 0;
    setsockopt(fd, IPPROTO_TCP, TCP_CORK, &flag, sizeof flag);
}

// Nothing is queued here for a later connection: unless the answer is Sent::sent, the caller still
// has the message to deal with.
MqttLink::Sent MqttLink::publish(const std::string& topic, const std::string& payload, int qos, bool retain,
                                 const std::string* correlation) {
    if (client_ == nullptr || !connected_) return Sent::offline;
    if (on_the_way_ >= most_on_the_way) return Sent::held;
    // Counted before the call, because the library may write a QoS 0 message and call on_publish()
    // before it returns.
    ++on_the_way_;
    mosquitto_property* properties = nullptr;
    if (correlation != nullptr)
        mosquitto_property_add_binary(&properties, MQTT_PROP_CORRELATION_DATA, correlation->data(),
                                      static_cast<std::uint16_t>(correlation->size()));
    const int result = mosquitto_publish_v5(client_, nullptr, topic.c_str(), static_cast<int>(payload.size()),
                                            payload.data(), qos, retain, properties);
    // The library has made its own copy of the properties, so the list is freed whatever the
    // result.
    mosquitto_property_free_all(&properties);
    if (result == MOSQ_ERR_SUCCESS) {
        ++published_[qos > 0 ? 1 : 0];
        return Sent::sent;
    }
    // A message not accepted gets no on_publish(), so its count is taken back here.
    --on_the_way_;
    return result == MOSQ_ERR_NO_CONN ? Sent::offline : Sent::failed;
}

// Waits up to linger_ms for the messages under way, with events still arriving through service().
// A second call does nothing.
void MqttLink::close(int linger_ms) {
    if (client_ == nullptr || closed_) return;
    const std::int64_t deadline = clock_ns() + linger_ms * ns_per_ms;
    while (connected_ && on_the_way_ > 0 && clock_ns() < deadline) service(10);
    // Set only after the wait and before the disconnect, so that failed() takes the closing socket
    // as the end and plans no new attempt.
    closing_ = true;
    if (connected_) {
        // The turns after this are limited to 100 of 10 ms, so a broker that does not close holds
        // up the end for about a second at most.
        mosquitto_disconnect_v5(client_, MQTT_RC_NORMAL_DISCONNECTION, nullptr);
        // The DISCONNECT goes out; the loop then finds the socket closed.
        for (int turn = 0; turn < 100 && socket_open_; ++turn) service(10);
    }
    closed_ = true;
    log_line("mqtt: published %llu messages at QoS 0 and %llu at QoS 1 as %s",
             static_cast<unsigned long long>(published_[0]), static_cast<unsigned long long>(published_[1]),
             config_.client_id.c_str());
}

void MqttLink::on_connect(mosquitto* client, void* self, int reason, int, const mqtt5__property*) {
    auto& link = *static_cast<MqttLink*>(self);
    // connected_ and was_connected_ stay false, so the delay keeps growing while the broker
    // refuses.
    if (reason != MQTT_RC_SUCCESS) {
        log_line("mqtt: the broker at %s refused the connection: %s", broker_name(link.config_).c_str(),
                 mosquitto_reason_string(reason));
        return;  // the broker closes it; the loop tries again
    }
    // Messages counted on the former connection no longer hold back new ones.
    link.on_the_way_ = 0;
    // Commands keep their retain flag (so that a retained one can be refused), the broker
    // replays none it retains at subscribe, and the gateway's own clearing of one does not
    // come back to it.
    constexpr int options = MQTT_SUB_OPT_RETAIN_AS_PUBLISHED | MQTT_SUB_OPT_SEND_RETAIN_NEVER | MQTT_SUB_OPT_NO_LOCAL;
    for (const std::string& topic : link.subscriptions_) {
        const int result = mosquitto_subscribe_v5(client, nullptr, topic.c_str(), 1, options, nullptr);
        if (result != MOSQ_ERR_SUCCESS)
            log_line("mqtt: cannot subscribe to %s: %s", topic.c_str(), mosquitto_strerror(result));
    }
    // Without the "never" option, the broker sends what it retains on these topics at each
    // subscribe.
    for (const std::string& topic : link.retained_subscriptions_) {
        const int result = mosquitto_subscribe_v5(client, nullptr, topic.c_str(), 1, MQTT_SUB_OPT_NO_LOCAL, nullptr);
        if (result != MOSQ_ERR_SUCCESS)
            log_line("mqtt: cannot subscribe to %s: %s", topic.c_str(), mosquitto_strerror(result));
    }
    link.was_connected_ = true;
    link.connected_ns_ = clock_ns();
    link.connected_ = true;
    log_line("mqtt: connected to %s as %s, topics %s/...", broker_name(link.config_).c_str(),
             link.config_.client_id.c_str(), link.config_.prefix.c_str());
    // Comes last, because publish() refuses until connected_ is set and the event may publish at
    // once.
    link.events_.connected(link.events_.context);
}

// Only notes what happened; socket_open_ is cleared by failed(), once the loop returns its error.
// A connection that was never accepted is not logged as lost.
void MqttLink::on_disconnect(mosquitto*, void* self, int reason, const mqtt5__property*) {
    auto& link = *static_cast<MqttLink*>(self);
    const bool was = link.connected_;
    link.connected_ = false;
    // With MQTT 5 the broker's DISCONNECT tells its reason; failed() logs this one.
    if (reason == MQTT_RC_SESSION_TAKEN_OVER)
        link.taken_over_ = true;
    else if (was && reason != MQTT_RC_NORMAL_DISCONNECTION)
        log_line("mqtt: lost the broker at %s (%s)", broker_name(link.config_).c_str(), mosquitto_strerror(reason));
}

// The message and its properties belong to the library and last only for this call, so the event
// must copy what it wants to keep.
void MqttLink::on_message(mosquitto*, void* self, const mosquitto_message* message, const mqtt5__property* properties) {
    auto& link = *static_cast<MqttLink*>(self);
    link.events_.message(link.events_.context, message, properties);
}

// Comes for QoS 0 once the message is written, and for QoS 1 once the broker has acknowledged it.
void MqttLink::on_publish(mosquitto*, void* self, int, int, const mqtt5__property*) {
    auto& link = *static_cast<MqttLink*>(self);
    // A message resent after a reconnect is acknowledged once more than counted.
    if (link.on_the_way_ > 0) --link.on_the_way_;
    // Told when the count comes down to half the limit, not at every message, so a caller that was
    // refused finds room for a batch.
    if (link.on_the_way_ == most_on_the_way / 2) link.events_.drained(link.events_.context);
}

}  // namespace vmrgw
