// What the readers of the configuration's tables share: toml++ without exceptions, and
// the checks of one file, each error noted with its line while the walk goes on, so that
// one run names them all.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "gateway/core/config.hpp"

// toml++ as a header-only library without exceptions: a parse gives a result to test.
#define TOML_HEADER_ONLY 1
#define TOML_EXCEPTIONS 0
#include <toml++/toml.h>

namespace vmrgw {

inline int line_of(const toml::node& node) { return static_cast<int>(node.source().begin.line); }
inline int line_of(const toml::key& key) { return static_cast<int>(key.source().begin.line); }

// Notes each error with its line; the walk goes on after one.
class Reader {
public:
    explicit Reader(std::vector<ConfigError>& errors) : errors_(errors) {}

    void error(int line, std::string what) { errors_.push_back({line, std::move(what)}); }
    std::size_t error_count() const { return errors_.size(); }

    // An integer from `lowest` to `highest`; else an error naming the key.
    bool integer(const toml::key& key, const toml::node& node, long lowest, long highest, long& value) {
        const auto* number = node.as_integer();
        if (number == nullptr || number->get() < lowest || number->get() > highest) {
            error(line_of(key), std::string(key.str()) + " must be an integer from " + std::to_string(lowest) + " to " +
                                    std::to_string(highest));
            return false;
        }
        value = static_cast<long>(number->get());
        return true;
    }

    bool string(const toml::key& key, const toml::node& node, std::string& value) {
        const auto* text = node.as_string();
        if (text == nullptr) {
            error(line_of(key), std::string(key.str()) + " must be a string");
            return false;
        }
        value = text->get();
        return true;
    }

    bool boolean(const toml::key& key, const toml::node& node, bool& value) {
        const auto* flag = node.as_boolean();
        if (flag == nullptr) {
            error(line_of(key), std::string(key.str()) + " must be true or false");
            return false;
        }
        value = flag->get();
        return true;
    }

    void unknown(const toml::key& key, std::string_view where) {
        error(line_of(key), "unknown key '" + std::string(key.str()) + "' in " + std::string(where));
    }

private:
    std::vector<ConfigError>& errors_;
};

// A file the gateway reads when it starts, named by `key`: it must be readable now.
void check_readable(Reader& reader, const toml::key& key, const std::string& path);
// A secret the gateway reads when it starts (a password, a private key, the web users): a
// regular file that only its owner may read.
void check_secret_file(Reader& reader, const toml::key& key, const std::string& path);

// [mqtt], with the files it names checked as they are now.
void read_mqtt(Reader& reader, const toml::table& table, MqttConfig& mqtt);
// The defaults that follow the machine's name, for a [mqtt] that gives none.
void complete_mqtt(MqttConfig& mqtt);
// A point's topic must not be one of the board's other topics (state, text, a set or a
// result), or the gateway would take its own messages for commands.
void check_topic_names(Reader& reader, const Config& config);
// [web], with the users file read and the TLS files checked.
void read_web(Reader& reader, const toml::table& table, WebConfig& web);

}  // namespace vmrgw
