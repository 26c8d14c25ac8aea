#include "platform/command_line.hpp"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/console.hpp"

namespace platform {

bool is_help_request(const char* argument) {
    return std::strcmp(argument, "/?") == 0 || std::strcmp(argument, "-h") == 0 || std::strcmp(argument, "--help") == 0;
}

void answer_help(std::string_view usage) {
    // A help text piped into a closed reader fails with a message, not a silent SIGPIPE.
    report_broken_pipe_as_error();
    write_console_or_exit(usage);
    std::exit(0);
}

void take_no_arguments(int count, char** arguments, std::string_view usage) {
    if (count <= 1) return;
    for (int i = 1; i < count; ++i) {
        if (is_help_request(arguments[i])) continue;
        // Standard error has no buffer: the text is out before the exit.
        std::fwrite(usage.data(), 1, usage.size(), stderr);
        std::exit(usage_exit_code);
    }
    answer_help(usage);
}

}  // namespace platform
