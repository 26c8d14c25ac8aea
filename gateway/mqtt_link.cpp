/*
 * Keeps one MQTT client connected from a thread of its own: run() connects, turns the library's
 * loop until it ends with an error, then waits and tries again with a growing delay. The library's
 * callbacks set connected_, ask for the subscriptions again and pass messages on to the events.
 * publish() counts a message in on_the_way_ before handing it over and on_publish() counts it off,
 * which bounds what is under way. open() sets will, credentials and TLS before it starts the
 * thread; close() ends the thread before the client may be destroyed.
 */
#include "gateway/mqtt_link.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>

#include <mosquitto.h>
#include <mqtt_protocol.h>

#include "gateway/log.hpp"

namespace vmrgw {
namespace {

constexpr int first_delay_ms = 1000;
constexpr int longest_delay_ms = 30000;
constexpr int loop_wait_ms = 1000;  // the loop wakes sooner for any message handed over

const char* offline_word = "offline";

// The first line of the password file, without its line end.
bool read_password(const std::string& path, std::string& password, std::string& reason) {
    std::ifstream file(path);
    if (!file) {
        reason = "cannot read password_file " + path + ": " + std::strerror(errno);
        return false;
    }
    std::getline(file, password);
    // getline stops at the line feed, so a file with CRLF line ends would leave a carriage return
    // in the password. An empty file passes as an empty password.
    if (!password.empty() && password.back() == '\r') password.pop_back();
    return true;
}

std::string broker_name(const MqttConfig& config) {
    // A colon in the host means an IPv6 address: "::1" with port 8883 reads "[::1]:8883", so the
    // port stays distinct.
    const bool bracketed = config.host.find(':') != std::string::npos;
    return (bracketed ? "[" + config.host + "]" : config.host) + ":" + std::to_string(config.port);
}

// Counts the links alive in the process: the first (0 to 1) sets the library up, the last (1 to 0)
// cleans it up. The lock keeps two links made or destroyed at once from doing either twice.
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
    // The order matters: the thread uses the client until close() has joined it, and the client
    // needs the library until it is destroyed.
    close(0);
    if (client_ != nullptr) mosquitto_destroy(client_);
    library_users(-1);
}

bool MqttLink::open(std::string& reason) {
    // A clean session: the broker keeps no subscriptions between connections, so on_connect() asks
    // for them each time. `this` comes back to the callbacks as `self`.
    client_ = mosquitto_new(config_.client_id.c_str(), true, this);
    if (client_ == nullptr) {
        reason = std::string("cannot make an MQTT client: ") + std::strerror(errno);
        return false;
    }
    mosquitto_int_option(client_, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
    mosquitto_threaded_set(client_, true);                   // publish() comes from other threads
    mosquitto_int_option(client_, MOSQ_OPT_TCP_NODELAY, 1);  // each value leaves at once, not behind an ACK
    mosquitto_connect_v5_callback_set(client_, &on_connect);
    mosquitto_disconnect_v5_callback_set(client_, &on_disconnect);
    mosquitto_message_v5_callback_set(client_, &on_message);
    mosquitto_publish_v5_callback_set(client_, &on_publish);
    int result = mosquitto_will_set_v5(client_, status_topic_.c_str(), static_cast<int>(std::strlen(offline_word)),
                                       offline_word, 1, true, nullptr);
    // From here each step runs only if the one before succeeded; the first failure falls through
    // to the check at the end.
    if (result == MOSQ_ERR_SUCCESS && !config_.username.empty()) {
        std::string password;
        if (!config_.password_file.empty() && !read_password(config_.password_file, password, reason)) return false;
        // Without a password_file the user name goes alone (null), which is not the same as an
        // empty password.
        result = mosquitto_username_pw_set(client_, config_.username.c_str(),
                                           config_.password_file.empty() ? nullptr : password.c_str());
        std::fill(password.begin(), password.end(), '\0');
    }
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
    // Started last, since the will, the credentials and TLS have to be in place before the first
    // CONNECT.
    thread_ = std::thread([this] { run(); });
    return true;
}

void MqttLink::wait_before_trying(int delay_ms) {
    std::unique_lock<std::mutex> lock(lock_);
    // The condition is tested under the lock before waiting, so a stop asked just before this call
    // still ends it at once.
    changed_.wait_for(lock, std::chrono::milliseconds(delay_ms), [this] { return stopping_; });
}

void MqttLink::run() {
    int delay_ms = first_delay_ms;
    bool told_unreachable = false;
    for (;;) {
        {
            const std::lock_guard<std::mutex> guard(lock_);
            if (stopping_) break;
        }
        // Stays true after the connection is lost, unlike connected_, so the code after the loop
        // can tell a lost connection from an attempt that never got through.
        was_connected_.store(false, std::memory_order_relaxed);
        int result =
            mosquitto_connect_bind_async(client_, config_.host.c_str(), config_.port, config_.keepalive_s, nullptr);
        while (result == MOSQ_ERR_SUCCESS) result = mosquitto_loop(client_, loop_wait_ms, 1);
        // Cleared however the loop ended, so publish() answers offline during the wait.
        connected_.store(false, std::memory_order_release);
        {
            const std::lock_guard<std::mutex> guard(lock_);
            if (stopping_) break;
        }
        if (was_connected_.load(std::memory_order_relaxed)) {
            delay_ms = first_delay_ms;
            told_unreachable = false;
        }
        // One line for each outage: later failed attempts stay quiet until a connection has
        // succeeded in between.
        if (!told_unreachable) {
            const char* why = result == MOSQ_ERR_ERRNO ? std::strerror(errno) : mosquitto_strerror(result);
            log_line("mqtt: no broker at %s (%s); trying again, every %d s at most", broker_name(config_).c_str(), why,
                     longest_delay_ms / 1000);
            told_unreachable = true;
        }
        wait_before_trying(delay_ms);
        // Waits of 1, 2, 4, 8 and 16 s, then 30 s (32 cut to the longest) until a connection
        // succeeds.
        delay_ms = std::min(2 * delay_ms, longest_delay_ms);
    }
}

MqttLink::Sent MqttLink::publish(const std::string& topic, const std::string& payload, int qos, bool retain,
                                 const std::string* correlation) {
    if (client_ == nullptr || !connected()) return Sent::offline;
    // The place is taken before the message is handed over, since on_publish() may count it off
    // before mosquitto_publish_v5 returns. fetch_add gives the count before: 4095 is let through
    // as the 4096th, 4096 is given back and refused.
    if (on_the_way_.fetch_add(1, std::memory_order_acq_rel) >= most_on_the_way) {
        on_the_way_.fetch_sub(1, std::memory_order_acq_rel);
        return Sent::held;
    }
    mosquitto_property* properties = nullptr;
    if (correlation != nullptr)
        mosquitto_property_add_binary(&properties, MQTT_PROP_CORRELATION_DATA, correlation->data(),
                                      static_cast<std::uint16_t>(correlation->size()));
    const int result = mosquitto_publish_v5(client_, nullptr, topic.c_str(), static_cast<int>(payload.size()),
                                            payload.data(), qos, retain, properties);
    // The library copies the properties, so the list remains ours to free, whatever the result.
    mosquitto_property_free_all(&properties);
    if (result == MOSQ_ERR_SUCCESS) {
        published_[qos > 0 ? 1 : 0].fetch_add(1, std::memory_order_relaxed);
        return Sent::sent;
    }
    on_the_way_.fetch_sub(1, std::memory_order_acq_rel);
    return result == MOSQ_ERR_NO_CONN ? Sent::offline : Sent::failed;
}

void MqttLink::close(int linger_ms) {
    // Nothing to do when open() never started the thread or an earlier close() has joined it, so
    // the destructor may call this again.
    if (!thread_.joinable()) return;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(linger_ms);
    while (connected() && on_the_way_.load(std::memory_order_acquire) > 0 &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    {
        const std::lock_guard<std::mutex> guard(lock_);
        // Set before the disconnect: run() looks at it when the loop ends, and would otherwise
        // take the end for a lost broker and connect again.
        stopping_ = true;
    }
    changed_.notify_all();
    // A normal disconnect makes the broker drop the will unsent; it also ends the loop in run(),
    // so the join can finish.
    mosquitto_disconnect_v5(client_, MQTT_RC_NORMAL_DISCONNECTION, nullptr);
    thread_.join();
    log_line("mqtt: published %llu messages at QoS 0 and %llu at QoS 1",
             static_cast<unsigned long long>(published_[0].load()),
             static_cast<unsigned long long>(published_[1].load()));
}

void MqttLink::on_connect(mosquitto* client, void* self, int reason, int, const mqtt5__property*) {
    auto& link = *static_cast<MqttLink*>(self);
    // connected_ and was_connected_ stay false, so the delay goes on growing while the broker
    // refuses.
    if (reason != MQTT_RC_SUCCESS) {
        log_line("mqtt: the broker at %s refused the connection: %s", broker_name(link.config_).c_str(),
                 mosquitto_reason_string(reason));
        return;  // the broker closes it; the loop tries again
    }
    // Messages lost with the last connection will not be counted off any more; left in the count,
    // they would use up the bound for good.
    link.on_the_way_.store(0, std::memory_order_release);
    for (const std::string& topic : link.subscriptions_) {
        const int result = mosquitto_subscribe_v5(client, nullptr, topic.c_str(), 1, 0, nullptr);
        if (result != MOSQ_ERR_SUCCESS)
            log_line("mqtt: cannot subscribe to %s: %s", topic.c_str(), mosquitto_strerror(result));
    }
    link.was_connected_.store(true, std::memory_order_relaxed);
    // Set before the connected event, so that its handler can already publish.
    link.connected_.store(true, std::memory_order_release);
    log_line("mqtt: connected to %s as %s, topics %s/...", broker_name(link.config_).c_str(),
             link.config_.client_id.c_str(), link.config_.prefix.c_str());
    link.events_.connected(link.events_.context);
}

void MqttLink::on_disconnect(mosquitto*, void* self, int reason, const mqtt5__property*) {
    auto& link = *static_cast<MqttLink*>(self);
    // The exchange tells whether a connection was up, so a failed attempt is not logged as a lost
    // one.
    const bool was = link.connected_.exchange(false, std::memory_order_acq_rel);
    if (was && reason != MQTT_RC_NORMAL_DISCONNECTION)
        log_line("mqtt: lost the broker at %s (%s)", broker_name(link.config_).c_str(), mosquitto_strerror(reason));
}

void MqttLink::on_message(mosquitto*, void* self, const mosquitto_message* message, const mqtt5__property* properties) {
    auto& link = *static_cast<MqttLink*>(self);
    // The message belongs to the library and is freed after the callback; the handler has to copy
    // what it keeps.
    link.events_.message(link.events_.context, message, properties);
}

void MqttLink::on_publish(mosquitto*, void* self, int, int, const mqtt5__property*) {
    auto& link = *static_cast<MqttLink*>(self);
    int now = link.on_the_way_.load(std::memory_order_acquire);
    // A message resent after a reconnect is acknowledged once more than counted.
    while (now > 0 && !link.on_the_way_.compare_exchange_weak(now, now - 1, std::memory_order_acq_rel)) {
    }
    // `now` is the count before this decrement, so 2049 going to 2048 fires the event: once for
    // each fall through half, not for every message below it.
    if (now == most_on_the_way / 2 + 1) link.events_.drained(link.events_.context);
}

}  // namespace vmrgw
