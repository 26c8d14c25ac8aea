// The command-line scan of the console tools: the input is split at NUL bytes into
// arguments, scanned in order as the tools scan them ("--" ends the options), and each
// must be read as the model says, without reading past its end.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <sys/stat.h>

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
    bool options_ended = false;
    for (std::vector<char>& argument : arguments) {
        std::vector<char> copy = argument;
        const tools::Argument scanned = tools::scan_argument(argument.data(), options_ended);
        const std::string text(argument.data());
        struct stat info {};
        const bool existing_file = text[0] == '/' && stat(text.c_str(), &info) == 0 && !S_ISDIR(info.st_mode);
        tools::ArgumentKind kind = tools::ArgumentKind::file;
        char letter = 0;
        if (options_ended || existing_file) {
            kind = tools::ArgumentKind::file;
        } else if (text == "--") {
            kind = tools::ArgumentKind::end_of_options;
        } else if (text == "/?" || text == "-h" || text == "--help") {
            kind = tools::ArgumentKind::help;
        } else if (text[0] == '/') {
            letter = text[1];
            if (letter >= 'a' && letter <= 'z') letter = static_cast<char>(letter - 'a' + 'A');
            // A path: a second '/' anywhere, unless the option is /C, whose text is free.
            if (letter != 'C' && text.find('/', 1) != std::string::npos)
                letter = 0;
            else
                kind = tools::ArgumentKind::option;
        }
        if (scanned.kind != kind || scanned.letter != letter || scanned.text != argument.data() || copy != argument) {
            std::fprintf(stderr, "argument \"%s\" scanned wrongly\n", argument.data());
            std::abort();
        }
        if (kind == tools::ArgumentKind::end_of_options) options_ended = true;
    }
    return 0;
}
