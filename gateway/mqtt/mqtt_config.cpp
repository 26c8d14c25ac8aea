// The [mqtt] table: the broker, the topics' prefix, the client's name and credentials,
// TLS, and whether commands are taken. The files it names are checked when the file is
// read, so that --check finds a password or a private key that others may read.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include <mosquitto.h>
#include <sys/stat.h>
#include <unistd.h>

#include "gateway/core/address.hpp"
#include "gateway/core/config_reader.hpp"

namespace vmrgw {
namespace {

// A topic level may hold anything but the wildcards; the prefix is levels apart by '/'.
bool valid_prefix(std::string_view prefix) {
    // The empty test comes first because front() and back() need at least one character.
    if (prefix.empty() || prefix.size() > 256 || prefix.front() == '/' || prefix.back() == '/' || prefix.front() == '$')
        return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        const char c = prefix[i];
        // The last character cannot be '/' here, so prefix[i + 1] stays inside the text: "a//b"
        // fails at i = 1, while "a/b" passes.
        if (c == '+' || c == '#' || c == '\0' || (c == '/' && prefix[i + 1] == '/')) return false;
    }
    return true;
}

// The buffer is zeroed and gethostname() gets one byte less than its size, so the name ends in a
// null even if it was cut. A failed call or an empty name gives "localhost", so the caller never
// gets an empty topic level.
std::string host_name() {
    char name[256] = {};
    if (gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return "localhost";
    std::string text(name);
    for (char& c : text)
        if (c == '+' || c == '#' || c == '/') c = '_';  // a level of its own, never a wildcard
    return text;
}

constexpr std::size_t most_response_topics = 64;

// A list of MQTT topic filters (the library's syntax); [] answers no response topic.
void read_response_topics(Reader& reader, const toml::key& key, const toml::node& node,
                          std::vector<std::string>& filters) {
    // as_array() gives nullptr for any other kind of value. On this error the filters keep what
    // they held before.
    const auto* list = node.as_array();
    if (list == nullptr || list->size() > most_response_topics) {
        reader.error(line_of(key), "response_topics must be a list of at most " + std::to_string(most_response_topics) +
                                       " topic filters, such as [\"replies/#\"]");
        return;
    }
    // The list in the file replaces what was there rather than adding to it.
    filters.clear();
    for (const toml::node& item : *list) {
        const auto* text = item.as_string();
        // A null inside the text is refused before the library's check, which takes a C string and
        // would see only the part in front of it.
        if (text == nullptr || text->get().empty() || text->get().size() > 256 ||
            text->get().find('\0') != std::string::npos ||
            mosquitto_sub_topic_check(text->get().c_str()) != MOSQ_ERR_SUCCESS) {
            reader.error(line_of(key),
                         "response_topics: each must be an MQTT topic filter of 1 to 256 "
                         "characters, such as \"replies/#\"" +
                             (text != nullptr ? ", not \"" + text->get() + "\"" : std::string()));
            // A bad entry is reported and left out, and the rest are still checked, so one read of
            // the file tells of each bad entry.
            continue;
        }
        filters.push_back(text->get());
    }
}

}  // namespace

// That the table is there at all turns MQTT on. Errors are gathered in the reader and the loop
// goes on. Rules that join two keys wait until after the loop, since the keys may come in any
// order; the line variables keep where such a key stood, with 0 for a key that was not given.
void read_mqtt(Reader& reader, const toml::table& table, MqttConfig& mqtt) {
    mqtt.enabled = true;
    int password_line = 0;
    int cert_line = 0;
    int key_line = 0;
    for (const auto& [key, node] : table) {
        const std::string name(key.str());
        long value = 0;
        std::string text;
        if (name == "broker") {
            // Port 0 is refused as well, since no broker can be reached on it.
            if (reader.string(key, node, text) && (!parse_listen(text, mqtt.host, mqtt.port) || mqtt.port == 0))
                reader.error(line_of(key),
                             "broker must be HOST:PORT, such as \"127.0.0.1:1883\", not \"" + text + "\"");
        } else if (name == "prefix") {
            // An empty prefix in the file is an error here, so that complete_mqtt() can take an
            // empty one to mean that the key was left out. The same holds for client_id below.
            if (reader.string(key, node, mqtt.prefix) && !valid_prefix(mqtt.prefix))
                reader.error(line_of(key), "prefix \"" + mqtt.prefix +
                                               "\" must be topic levels apart by '/', "
                                               "without '+', '#', a leading '$' or an empty level");
        } else if (name == "client_id") {
            if (reader.string(key, node, mqtt.client_id) && (mqtt.client_id.empty() || mqtt.client_id.size() > 256))
                reader.error(line_of(key), "client_id must be 1 to 256 characters");
        } else if (name == "keepalive_s") {
            // libmosquitto takes no keep-alive under 5 s.
            if (reader.integer(key, node, 5, 65535, value)) mqtt.keepalive_s = static_cast<int>(value);
        } else if (name == "heartbeat_s") {
            if (reader.integer(key, node, 1, 86400, value)) mqtt.heartbeat_s = static_cast<int>(value);
        } else if (name == "commands") {
            reader.boolean(key, node, mqtt.commands);
        } else if (name == "username") {
            if (reader.string(key, node, mqtt.username) && mqtt.username.empty())
                reader.error(line_of(key), "username must not be empty (leave it out for none)");
        } else if (name == "password_file") {
            password_line = line_of(key);
            if (reader.string(key, node, mqtt.password_file)) check_secret_file(reader, key, mqtt.password_file);
        } else if (name == "ca_file" || name == "cert_file" || name == "key_file") {
            // One branch serves the three paths. Only the private key gets the check for secret
            // files; the certificates need only be readable.
            std::string& path = name == "ca_file" ? mqtt.ca_file : name == "cert_file" ? mqtt.cert_file : mqtt.key_file;
            if (name == "cert_file") cert_line = line_of(key);
            if (name == "key_file") key_line = line_of(key);
            if (reader.string(key, node, path)) {
                if (name == "key_file")
                    check_secret_file(reader, key, path);
                else
                    check_readable(reader, key, path);
            }
        } else if (name == "response_topics") {
            read_response_topics(reader, key, node, mqtt.response_topics);
        } else if (name == "text_reply_bytes") {
            if (reader.integer(key, node, 16, 65536, value)) mqtt.text_reply_bytes = static_cast<int>(value);
        } else {
            reader.unknown(key, "[mqtt]");
        }
    }
    if (password_line != 0 && mqtt.username.empty()) reader.error(password_line, "password_file needs a username");
    if ((cert_line != 0) != (key_line != 0))
        reader.error(cert_line != 0 ? cert_line : key_line, "cert_file and key_file go together");
    else if (cert_line != 0 && mqtt.ca_file.empty())
        reader.error(cert_line, "a client certificate needs ca_file, for TLS");
}

// Point names share the board's topic level with its own topics, and may hold '/' themselves. A
// point called "pump/set" would fall on the set topic of a point called "pump", so the endings are
// refused as well as the whole names. Every clash is reported, not just the first.
void check_topic_names(Reader& reader, const Config& config) {
    for (const BoardConfig& board : config.boards)
        for (const PointConfig& point : board.points) {
            const std::string_view name = point.name;
            if (name == "state" || name == "text" || name.starts_with("text/") || name.ends_with("/set") ||
                name.ends_with("/result"))
                reader.error(point.name_line, "point \"" + point.name +
                                                  "\": on MQTT its topic would be one of the "
                                                  "board's own (state, text, .../set, .../result); name it otherwise");
        }
}

// Fills in what the file left out, and leaves given values alone. The prefix must be settled
// first, because the client id is made from it.
void complete_mqtt(MqttConfig& mqtt) {
    if (mqtt.prefix.empty()) mqtt.prefix = "vmrkq500/" + host_name();
    if (mqtt.client_id.empty()) {
        // Gateways with other prefixes on one host get other ids: with one id, each would
        // take the other's session over at every connect. FNV-1a, so that the id stays
        // the same from one start to the next.
        std::uint32_t hash = 2166136261u;
        // The cast keeps a character above 127 from being widened as a negative number, which
        // would make the hash depend on whether char is signed. The product wraps at 32 bits, as
        // the hash needs.
        for (const char c : mqtt.prefix) hash = (hash ^ static_cast<unsigned char>(c)) * 16777619u;
        // Eight hex digits and the closing null.
        char digits[9];
        std::snprintf(digits, sizeof digits, "%08x", static_cast<unsigned>(hash));
        // With the prefix "a" the hash is e40c292c, so on a host named gw1 the id is
        // "vmrgw-gw1-e40c292c".
        mqtt.client_id = "vmrgw-" + host_name() + "-" + digits;
    }
}

}  // namespace vmrgw
