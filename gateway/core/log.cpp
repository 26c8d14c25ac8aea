/*
 * Builds one line in a stack buffer, prefix first and newline last, and hands it to standard error
 * in a single write.
 */
#include "gateway/core/log.hpp"

#include <cstdarg>
#include <cstdio>

#include <unistd.h>

namespace vmrgw {

void log_line(const char* format, ...) {
    char line[1024] = "vmrgw: ";
    constexpr std::size_t prefix = 7;
    va_list arguments;
    va_start(arguments, format);
    const int written = std::vsnprintf(line + prefix, sizeof line - prefix - 1, format, arguments);
    va_end(arguments);
    std::size_t length = prefix + (written < 0 ? 0 : static_cast<std::size_t>(written));
    // vsnprintf returns the uncut length: 2000 characters make 2007 here, cut to 1022, so the
    // newline lands at index 1022.
    if (length > sizeof line - 2) length = sizeof line - 2;  // a longer line is cut, still one line
    line[length++] = '\n';
    (void)!write(STDERR_FILENO, line, length);
}

}  // namespace vmrgw
