// The command-line scan of the console tools: the input is split at NUL bytes into
// arguments, and each must be read as the model says, without reading past its end.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "tools/tool_start.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Each argument in its own exactly sized allocation, so that a read past its
    // terminating NUL is caught by AddressSanitizer.
    std::vector<std::vector<char>> arguments(1);
    for (std::size_t i = 0; i < size; ++i) {
        if (data[i] == 0) {
            arguments.back().push_back('\0');
            arguments.emplace_back();
        } else {
            arguments.back().push_back(static_cast<char>(data[i]));
        }
    }
    arguments.back().push_back('\0');
    for (std::vector<char>& argument : arguments) {
        std::vector<char> copy = argument;
        const tools::Argument scanned = tools::scan_argument(argument.data());
        const bool is_option = argument[0] == '/';
        char letter = is_option ? argument[1] : 0;
        if (letter >= 'a' && letter <= 'z') letter = static_cast<char>(letter - 'a' + 'A');
        if (scanned.is_option != is_option || scanned.letter != letter || scanned.text != argument.data() ||
            copy != argument) {
            std::fprintf(stderr, "argument \"%s\" scanned wrongly\n", argument.data());
            std::abort();
        }
    }
    return 0;
}
