#include "sim/transcript.hpp"

#include <cerrno>
#include <cstring>

#include <unistd.h>

#include "platform/named_file.hpp"

namespace vmrsim {

bool open_transcript(Transcript& transcript, const std::string& path, std::string& error, int spared) {
    if (path.empty()) return true;
    if (path == "-") {
        transcript.file = stderr;
        transcript.owns_file = false;
    } else {
        const char* reason = nullptr;
        const int fd = platform::open_output_file(path.c_str(), reason, spared);
        if (fd < 0) {
            error = "cannot write transcript " + path + ": " + reason;
            return false;
        }
        if ((transcript.file = fdopen(fd, "w")) == nullptr) {
            error = "cannot write transcript " + path + ": " + std::strerror(errno);
            close(fd);
            return false;
        }
        transcript.owns_file = true;
    }
    transcript.path = path;
    if (std::fputs("# vmrsim transcript: TIME BOARD EVENT [HEX...] [; REMARK]\n", transcript.file) < 0 ||
        std::fflush(transcript.file) != 0) {
        error = "cannot write transcript " + path + ": " + std::strerror(errno);
        close_transcript(transcript);
        return false;
    }
    return true;
}

void close_transcript(Transcript& transcript) {
    if (transcript.file == nullptr) return;
    std::fflush(transcript.file);
    if (transcript.owns_file) std::fclose(transcript.file);
    transcript.file = nullptr;
}

namespace {

// One write per line, flushed at once: a reader that follows the file sees each event
// whole as it happens.
void write_line(Transcript& transcript, const std::string& line) {
    if (transcript.failed) return;
    if (std::fwrite(line.data(), 1, line.size(), transcript.file) != line.size() || std::fflush(transcript.file) != 0) {
        // A transcript cut short must not pass for a whole one.
        transcript.failed = true;
        std::fprintf(stderr, "vmrsim: cannot write transcript %s: %s; it stops here\n", transcript.path.c_str(),
                     std::strerror(errno));
    }
}

}  // namespace

void record(Transcript& transcript, double time, int board, std::string_view event, const std::uint8_t* bytes,
            std::size_t count, std::string_view remark) {
    if (transcript.file == nullptr) return;
    std::string line;
    line.reserve(32 + 3 * count + remark.size());
    char head[48];
    std::snprintf(head, sizeof head, "%.6f %d ", time, board);
    line += head;
    line += event;
    static constexpr char digits[] = "0123456789ABCDEF";
    for (std::size_t i = 0; i < count; ++i) {
        line += ' ';
        line += digits[bytes[i] >> 4];
        line += digits[bytes[i] & 0x0F];
    }
    if (!remark.empty()) {
        line += " ; ";
        line += remark;
    }
    line += '\n';
    write_line(transcript, line);
}

void record_comment(Transcript& transcript, std::string_view text) {
    if (transcript.file == nullptr) return;
    write_line(transcript, "# " + std::string(text) + "\n");
}

}  // namespace vmrsim
