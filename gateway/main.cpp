// vmrgw: the boards on the plant network. Owns the boards a configuration file names and
// serves their points over Modbus TCP, MQTT and the web console; --check and --print-map
// read the same file, --hash-password makes a line of the console's users file.

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include <termios.h>
#include <unistd.h>

#include "gateway/core/config.hpp"
#include "gateway/daemon.hpp"
#include "gateway/modbus/register_map.hpp"
#include "gateway/web/web_auth.hpp"
#include "platform/command_line.hpp"

namespace {

// Kept apart from 1, which the failures after the file was accepted give.
constexpr int exit_bad_file = 2;

constexpr std::string_view usage =
    "Usage: vmrgw --config FILE                    serve the boards of FILE (Modbus TCP, MQTT,\n"
    "                                              the web console)\n"
    "       vmrgw --check --config FILE            check FILE and end\n"
    "       vmrgw --print-map [--csv] --config FILE\n"
    "                                              print FILE's Modbus register map and end\n"
    "       vmrgw --hash-password                  read a password on standard input and print\n"
    "                                              its hash, for a NAME:ROLE:HASH line of the\n"
    "                                              web console's users file\n"
    "       vmrgw --help | -h | --version\n"
    "\n"
    "The gateway owns the command mailbox of every board that FILE names (VMR_MEMORY\n"
    "says where the board memory is, as for every program) and serves the points FILE\n"
    "maps onto Modbus registers: reads from the last polls, writes through each board's\n"
    "owner thread; with [web], a console for browsers too. It ends on SIGTERM, SIGINT or\n"
    "SIGHUP, and tells systemd when it is ready (NOTIFY_SOCKET, WATCHDOG_USEC). Errors\n"
    "in FILE end it with exit code 2.\n";

// What the command line asked for; with none of the flags set, the gateway serves.
struct Arguments {
    std::string config;
    bool check = false;
    bool print_map = false;
    bool csv = false;
    bool version = false;
    bool hash_password = false;
};

// Does not return, so the checks in parse_arguments need no way out of their own. The text is a
// string_view and is therefore printed by its length.
[[noreturn]] void bad_usage(const std::string& what) {
    std::fprintf(stderr, "vmrgw: %s\n%.*s", what.c_str(), static_cast<int>(usage.size()), usage.data());
    std::exit(platform::usage_exit_code);
}

// Collects all arguments first and checks their combinations afterwards, so their order does not
// matter. When --config is given twice, the last one counts.
Arguments parse_arguments(int count, char** arguments) {
    Arguments parsed;
    for (int i = 1; i < count; ++i) {
        const std::string_view argument = arguments[i];
        if (platform::is_help_request(arguments[i])) {
            platform::answer_help(usage);
        } else if (argument == "--version") {
            parsed.version = true;
        } else if (argument == "--hash-password") {
            parsed.hash_password = true;
        } else if (argument == "--check") {
            parsed.check = true;
        } else if (argument == "--print-map") {
            parsed.print_map = true;
        } else if (argument == "--csv") {
            parsed.csv = true;
        } else if (argument == "--config") {
            // Checked before the step to the next argument, which would otherwise go past the last
            // one. Whatever follows is taken as the name, even if it begins with dashes.
            if (i + 1 == count) bad_usage("--config needs a file name");
            parsed.config = arguments[++i];
        } else if (argument.starts_with("--config=")) {
            // Nine characters are the option with its equals sign: --config=a.conf leaves a.conf.
            // With nothing behind the sign the name stays empty and is reported below as needed.
            parsed.config = argument.substr(9);
        } else {
            bad_usage("unknown argument '" + std::string(argument) + "'");
        }
    }
    // Comes before the combination checks, so --version is answered whatever known arguments stand
    // beside it.
    if (parsed.version) return parsed;
    if (parsed.hash_password) {
        if (!parsed.config.empty() || parsed.check || parsed.print_map || parsed.csv)
            bad_usage("--hash-password takes nothing else");
        return parsed;
    }
    if (parsed.config.empty()) bad_usage("--config FILE is needed");
    if (parsed.check && parsed.print_map) bad_usage("--check and --print-map are apart: give one");
    if (parsed.csv && !parsed.print_map) bad_usage("--csv belongs to --print-map");
    return parsed;
}

// Flushes at once, because output to a file or pipe is buffered and a full disk would otherwise
// show up only after the exit code was chosen. Callers turn false into exit code 1.
bool print(const std::string& text) {
    if (std::fputs(text.c_str(), stdout) >= 0 && std::fflush(stdout) == 0) return true;
    std::fprintf(stderr, "vmrgw: cannot write to standard output: %s\n", std::strerror(errno));
    return false;
}

// The terminal's settings while a password is typed without echo, put back however the
// program ends.
termios saved_terminal{};
// True only after the terminal took the quiet settings; until then saved_terminal may hold nothing
// worth putting back.
bool terminal_changed = false;

// TCSAFLUSH also discards typed input not yet read, so the rest of a password does not end up at
// the shell's prompt.
void restore_terminal() {
    if (terminal_changed) tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved_terminal);
}

// Ends with _exit, which runs no exit handlers and flushes no stdio buffers, as neither may be
// done from a signal handler. The code follows the shell's custom: SIGINT, number 2, gives 130.
void restore_terminal_and_end(int signal_number) {
    restore_terminal();
    (void)!write(STDERR_FILENO, "\n", 1);
    _exit(128 + signal_number);
}

// One line from standard input (a terminal: without echo), its hash on standard output.
int hash_password() {
    // With a pipe or a file this whole part is skipped and the line is read as it comes. The
    // settings are saved before the handlers are set, because the handlers put them back.
    if (isatty(STDIN_FILENO) && tcgetattr(STDIN_FILENO, &saved_terminal) == 0) {
        for (const int signal_number : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) std::signal(signal_number, restore_terminal_and_end);
        termios quiet = saved_terminal;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        terminal_changed = tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet) == 0;
        // The prompt goes to standard error, so that standard output carries nothing but the hash
        // and can be redirected.
        std::fputs("Password: ", stderr);
    }
    std::string password;
    bool ended = false;
    // An int, not a char: EOF must stay apart from a byte of 0xFF, which a password may contain.
    for (int c; (c = std::getchar()) != EOF;) {
        if (c == '\n') {
            ended = true;
            break;
        }
        // Tested before the byte is added, so the string can reach 1025 bytes. That one byte too
        // many is what marks the password as too long below, while exactly 1024 bytes pass.
        if (password.size() > 1024) break;
        password.push_back(static_cast<char>(c));
    }
    const bool failed = std::ferror(stdin) != 0;
    // The terminal is put back before any of the messages below, on every path. The line break
    // stands in for the one the user typed, which was not shown.
    if (terminal_changed) {
        restore_terminal();
        terminal_changed = false;
        std::fputs("\n", stderr);
    }
    if (!ended && !password.empty() && password.size() <= 1024 && !failed) ended = true;  // a last line without its end
    if (failed) {
        std::fprintf(stderr, "vmrgw: cannot read standard input: %s\n", std::strerror(errno));
        return 1;
    }
    if (password.size() > 1024) {
        std::fputs("vmrgw: a password must be at most 1024 bytes\n", stderr);
        return 1;
    }
    // Both an empty line and input that ends at once come here.
    if (!ended || password.empty()) {
        std::fputs("vmrgw: no password on standard input: give it as one line\n", stderr);
        return 1;
    }
    std::string hash;
    std::string reason;
    if (!vmrgw::web::hash_password(password, hash, reason)) {
        std::fprintf(stderr, "vmrgw: %s\n", reason.c_str());
        return 1;
    }
    return print(hash + "\n") ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    const Arguments arguments = parse_arguments(argc, argv);
    if (arguments.version) return print("vmrgw " VMRGW_VERSION "\n") ? 0 : 1;
    if (arguments.hash_password) return hash_password();

    vmrgw::Config config;
    std::vector<vmrgw::ConfigError> errors;
    // The descriptor limit is the running process's: checked where it would serve, not for
    // a map printed.
    if (!vmrgw::load_config(arguments.config, config, errors) ||
        (!arguments.print_map && !vmrgw::fit_descriptor_limit(config, errors))) {
        for (const vmrgw::ConfigError& error : errors) {
            // An error that belongs to no line has a line number of 0 or below and is shown with
            // the file's name alone.
            if (error.line > 0)
                std::fprintf(stderr, "vmrgw: %s:%d: %s\n", arguments.config.c_str(), error.line, error.what.c_str());
            else
                std::fprintf(stderr, "vmrgw: %s: %s\n", arguments.config.c_str(), error.what.c_str());
        }
        return exit_bad_file;
    }
    // Built once from the accepted configuration, so the printed map and the served one come from
    // the same function.
    const vmrgw::RegisterMap map = vmrgw::build_register_map(config);
    // Warnings go to standard error and leave the exit code at 0; only a failed print makes it 1.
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
