/*
 * Builds one-line failure reports on standard error and turns a file's recorded trouble into their
 * reason text.
 */
#include "tools/failure_note.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace tools {

void note_failure(const char* what, const char* name, const char* reason) {
    if (name != nullptr)
        std::fprintf(stderr, "%s: %s %s: %s\n", program_invocation_short_name, what, name, reason);
    else
        std::fprintf(stderr, "%s: %s: %s\n", program_invocation_short_name, what, reason);
}

const char* text_file_trouble(const platform::TextFile& file) {
    if (file.shrank) return "it shrank while it was read";
    // With no error number recorded, strerror(0) would describe success, so EIO's text is used.
    return std::strerror(file.error != 0 ? file.error : EIO);
}

}  // namespace tools
