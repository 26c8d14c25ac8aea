// vmrgw: the boards on the plant network. Owns the boards a configuration file names and
// serves their points over Modbus TCP and MQTT; --check and --print-map read the same file.

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "gateway/core/config.hpp"
#include "gateway/daemon.hpp"
#include "gateway/modbus/register_map.hpp"
#include "platform/command_line.hpp"

namespace {

constexpr int exit_bad_file = 2;

constexpr std::string_view usage =
    "Usage: vmrgw --config FILE                    serve the boards of FILE (Modbus TCP, MQTT)\n"
    "       vmrgw --check --config FILE            check FILE and end\n"
    "       vmrgw --print-map [--csv] --config FILE\n"
    "                                              print FILE's Modbus register map and end\n"
    "       vmrgw --help | -h | --version\n"
    "\n"
    "The gateway owns the command mailbox of every board that FILE names (VMR_MEMORY\n"
    "says where the board memory is, as for every program) and serves the points FILE\n"
    "maps onto Modbus registers: reads from the last polls, writes through each board's\n"
    "owner thread. It ends on SIGTERM, SIGINT or SIGHUP, and tells systemd when it is\n"
    "ready (NOTIFY_SOCKET, WATCHDOG_USEC). Errors in FILE end it with exit code 2.\n";

struct Arguments {
    std::string config;
    bool check = false;
    bool print_map = false;
    bool csv = false;
    bool version = false;
};

[[noreturn]] void bad_usage(const std::string& what) {
    std::fprintf(stderr, "vmrgw: %s\n%.*s", what.c_str(), static_cast<int>(usage.size()), usage.data());
    std::exit(platform::usage_exit_code);
}

Arguments parse_arguments(int count, char** arguments) {
    Arguments parsed;
    for (int i = 1; i < count; ++i) {
        const std::string_view argument = arguments[i];
        if (platform::is_help_request(arguments[i])) {
            platform::answer_help(usage);
        } else if (argument == "--version") {
            parsed.version = true;
        } else if (argument == "--check") {
            parsed.check = true;
        } else if (argument == "--print-map") {
            parsed.print_map = true;
        } else if (argument == "--csv") {
            parsed.csv = true;
        } else if (argument == "--config") {
            if (i + 1 == count) bad_usage("--config needs a file name");
            parsed.config = arguments[++i];
        } else if (argument.starts_with("--config=")) {
            parsed.config = argument.substr(9);
        } else {
            bad_usage("unknown argument '" + std::string(argument) + "'");
        }
    }
    if (parsed.version) return parsed;
    if (parsed.config.empty()) bad_usage("--config FILE is needed");
    if (parsed.check && parsed.print_map) bad_usage("--check and --print-map are apart: give one");
    if (parsed.csv && !parsed.print_map) bad_usage("--csv belongs to --print-map");
    return parsed;
}

bool print(const std::string& text) {
    if (std::fputs(text.c_str(), stdout) >= 0 && std::fflush(stdout) == 0) return true;
    std::fprintf(stderr, "vmrgw: cannot write to standard output: %s\n", std::strerror(errno));
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    const Arguments arguments = parse_arguments(argc, argv);
    if (arguments.version) return print("vmrgw " VMRGW_VERSION "\n") ? 0 : 1;

    vmrgw::Config config;
    std::vector<vmrgw::ConfigError> errors;
    // The descriptor limit is the running process's: checked where it would serve, not for
    // a map printed.
    if (!vmrgw::load_config(arguments.config, config, errors) ||
        (!arguments.print_map && !vmrgw::fit_descriptor_limit(config, errors))) {
        for (const vmrgw::ConfigError& error : errors) {
            if (error.line > 0)
                std::fprintf(stderr, "vmrgw: %s:%d: %s\n", arguments.config.c_str(), error.line, error.what.c_str());
            else
                std::fprintf(stderr, "vmrgw: %s: %s\n", arguments.config.c_str(), error.what.c_str());
        }
        return exit_bad_file;
    }
    const vmrgw::RegisterMap map = vmrgw::build_register_map(config);
    if (arguments.check) {
        for (const vmrgw::ConfigError& warning : vmrgw::config_warnings(config))
            std::fprintf(stderr, "vmrgw: %s:%d: %s\n", arguments.config.c_str(), warning.line, warning.what.c_str());
        return print(arguments.config + ": ok, " + std::to_string(config.boards.size()) +
                     (config.boards.size() == 1 ? " board, " : " boards, ") +
                     std::to_string(config.point_count()) + " points\n")
                   ? 0
                   : 1;
    }
    if (arguments.print_map) return print(vmrgw::print_map(config, map, arguments.csv)) ? 0 : 1;
    return vmrgw::run_gateway(config, map);
}
