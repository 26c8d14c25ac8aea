// The gateway's configuration file (TOML): the boards it owns, the points a site uses on
// each, and the Modbus server. Read once, whole, before anything is opened; every error
// is reported with the line of the key at fault.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "gateway/core/address.hpp"
#include "gateway/core/entry_points.hpp"

namespace vmrgw {

// How a point's value lies in its registers; a coil is one bit.
enum class Layout : std::uint8_t { float64, float32, int32, int16, coil };
enum class WordOrder : std::uint8_t { big, little };  // big: the high word first

const char* layout_name(Layout layout);
int layout_registers(Layout layout);  // 4, 2, 2, 1; a coil 1

// A derived read point: ON while two read points of its board agree and rest.
struct Settled {
    std::string commanded;  // names of read points of the same board
    std::string measured;
    std::size_t commanded_point = 0;  // their indexes among the board's points
    std::size_t measured_point = 0;
    double tolerance = 0;
    int settle_ms = 0;
    int line = 0;  // of its settled key
};

struct PointConfig {
    std::string name;
    int line = 0;  // of its [[board.point]]
    int name_line = 0;  // of its name key
    const EntryPoint* entry = nullptr;
    bool read = false;  // polled; else written
    std::int16_t axis = 0;
    int every_ms = 100;       // read points
    std::uint16_t first = 0;  // first register (or coil)
    int register_line = 0;    // of its register key
    Layout layout = Layout::coil;
    bool derived = false;  // a settled point: a discrete input, never polled
    Settled settled;
    bool polled() const { return read && !derived; }
};

struct BoardConfig {
    std::int16_t number = 0;
    int unit = 1;
    int unit_line = 0;  // of its unit key; 0: the default, number + 1
    bool text = false;  // the character mailbox is the gateway's too
    int line = 0;
    std::vector<PointConfig> points;
};

struct ModbusConfig {
    bool enabled = false;  // absent: no Modbus server
    std::string host = "127.0.0.1";
    std::uint16_t port = 1502;
    int max_connections = 32;
    int max_connections_line = 0;  // of its key; 0: the default
    int idle_timeout_s = 60;
    int frame_timeout_ms = 2000;  // a frame must come whole this soon after its first byte
    int max_connections_per_address = 8;
    std::vector<Prefix> write_from;  // none: no client may write
    WordOrder word_order = WordOrder::big;
};

// The broker the gateway publishes to and takes commands from.
struct MqttConfig {
    bool enabled = false;  // absent: no MQTT
    std::string host = "127.0.0.1";
    std::uint16_t port = 1883;
    std::string prefix;     // topics begin PREFIX/; default vmrkq500/HOSTNAME
    std::string client_id;  // default vmrgw-HOSTNAME- and 8 hex digits from the prefix
    int keepalive_s = 10;
    int heartbeat_s = 60;       // an unchanged value is published again after this long
    bool commands = false;      // the set and text topics are taken
    std::string username;       // empty: none
    std::string password_file;  // its first line is the password; only its owner may read it
    std::string ca_file;        // TLS when given
    std::string cert_file;      // a client certificate, with key_file
    std::string key_file;
    int text_reply_bytes = 1024;  // the most of a text command's reply that is kept
    // The topic filters a request's response topic must match to be answered there.
    std::vector<std::string> response_topics = {"replies/#"};
};

// The web console: the pages, the JSON API and the live events.
struct WebConfig {
    bool enabled = false;  // absent: no web server
    std::string host = "127.0.0.1";
    std::uint16_t port = 8080;
    int listen_line = 0;     // of its listen key; 0: the default
    std::string users_file;  // NAME:ROLE:HASH lines; empty: every request is a viewer's
    std::string cert_file;   // TLS: both or neither
    std::string key_file;
    bool commands = false;   // operators may write points and send text lines
    int history_s = 600;     // each read point's values kept this long
    // Connections served at once; one more is answered 503 and closed.
    static constexpr int max_connections = 512;
};

// The edge node on the MQTT broker of [mqtt], beside the plain topics.
struct SparkplugConfig {
    bool enabled = false;  // absent: no Sparkplug
    std::string group_id;
    std::string edge_node_id;     // default the host name
    std::string primary_host_id;  // empty: births go out without waiting for a host
};

struct Config {
    int wait_limit_ms = 1000;
    ModbusConfig modbus;
    MqttConfig mqtt;
    WebConfig web;
    SparkplugConfig sparkplug;
    std::vector<BoardConfig> boards;
    std::size_t point_count() const;
};

struct ConfigError {
    int line;  // 0: the file as a whole
    std::string what;
};

// Reads and checks the file at `path`. Returns true with `config` filled, or false with
// every error found, in the order of their lines.
bool load_config(const std::string& path, Config& config, std::vector<ConfigError>& errors);

// What a good file holds that a site should know of: a write point that keeps the
// board's mailbox until the axis has stopped. One line each, in the order of the file.
std::vector<ConfigError> config_warnings(const Config& config);

// The descriptors the gateway holds besides its clients' connections: standard streams,
// its signal and wake descriptors, the listener and its spare, the MQTT connection, and
// the files it opens for a moment (a region being mapped, TLS files).
inline constexpr int descriptors_of_its_own = 32;

// Whether max_connections and the gateway's own descriptors fit the process's limit of
// open descriptors; raises the soft limit up to the hard one when that is enough. False
// with the error.
bool fit_descriptor_limit(const Config& config, std::vector<ConfigError>& errors);

}  // namespace vmrgw
