// The [sparkplug] table: the edge node's group, its own name and the primary host it waits
// for. It rides on [mqtt]'s broker, credentials, TLS and commands.
#include <string>
#include <string_view>

#include "gateway/core/config_reader.hpp"

namespace vmrgw {
namespace {

// An id is one topic level: no '/', no wildcard, nothing a topic may not hold.
bool valid_id(std::string_view id) {
    if (id.empty() || id.size() > 128) return false;
    for (const char c : id)
        if (c == '/' || c == '+' || c == '#' || c == '\0' || static_cast<unsigned char>(c) < 0x20) return false;
    return true;
}

void read_id(Reader& reader, const toml::key& key, const toml::node& node, std::string& id) {
    if (reader.string(key, node, id) && !valid_id(id))
        reader.error(line_of(key), std::string(key.str()) + " \"" + id +
                                       "\" must be 1 to 128 characters without '/', '+', '#' or control characters");
}

}  // namespace

void read_sparkplug(Reader& reader, const toml::key& table_key, const toml::table& table, SparkplugConfig& sparkplug) {
    sparkplug.enabled = true;
    sparkplug.line = line_of(table_key);
    for (const auto& [key, node] : table) {
        const std::string name(key.str());
        if (name == "group_id")
            read_id(reader, key, node, sparkplug.group_id);
        else if (name == "edge_node_id")
            read_id(reader, key, node, sparkplug.edge_node_id);
        else if (name == "primary_host_id")
            read_id(reader, key, node, sparkplug.primary_host_id);
        else
            reader.unknown(key, "[sparkplug]");
    }
    if (!table.contains("group_id")) reader.error(sparkplug.line, "[sparkplug] needs a group_id");
}

void complete_sparkplug(Reader& reader, Config& config) {
    SparkplugConfig& sparkplug = config.sparkplug;
    if (!config.mqtt.enabled)
        reader.error(sparkplug.line, "[sparkplug] needs [mqtt]: the edge node uses its broker");
    if (sparkplug.edge_node_id.empty()) sparkplug.edge_node_id = host_name();
}

}  // namespace vmrgw
