// control's command-file walk against a model that reads the whole text as one string:
// DOS text mode first, then each line walked start to end, with no pieces and no buffer
// limits. Both give the same characters and the same waits for the board, for every file
// the fuzzer finds, and the walk never looks past the text it has read.

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "command_walk.hpp"
#include "platform/text_file.hpp"

namespace {

constexpr int wait_for_board = -1;  // after the carriage return that ends a command

std::vector<int> model(const std::uint8_t* data, std::size_t size) {
    // Text mode: the text ends at the first Ctrl-Z, a CR LF pair reads as LF.
    std::string text;
    for (std::size_t i = 0; i < size && data[i] != 26; ++i) {
        if (data[i] == '\r' && i + 1 < size && data[i + 1] == '\n') continue;
        text += static_cast<char>(data[i]);
    }
    // Lines up to and including their line feed; the last may have none.
    std::vector<std::string> lines;
    for (std::size_t start = 0; start < text.size();) {
        const std::size_t end = text.find('\n', start);
        const std::size_t next = end == std::string::npos ? text.size() : end + 1;
        lines.push_back(text.substr(start, next - start));
        start = next;
    }

    std::vector<int> sent;
    bool quoted = false;
    bool command_open = false;
    auto end_command = [&] {
        sent.push_back('\r');
        sent.push_back(wait_for_board);
        command_open = false;
    };
    for (const std::string& line : lines) {
        for (std::size_t i = 0; i < line.size(); ++i) {
            const char ch = line[i];
            if (ch == '\0') continue;  // cannot cross the mailbox
            if (ch == '"') quoted = !quoted;
            const bool before_line_end = i + 1 == line.size() || line[i + 1] == '\n' || line[i + 1] == '\r';
            if (ch == '\\' && before_line_end) break;  // continuation: the command goes on
            const bool separator = ch == ' ' || ch == '\t' || ch == ';' || ch == '\n' || ch == '\r';
            if (separator && !quoted) {
                // First in its line: the line is skipped whole; otherwise it ends the command.
                if (i > 0 && command_open) end_command();
                break;
            }
            sent.push_back(static_cast<unsigned char>(ch));
            command_open = true;
        }
    }
    if (command_open) end_command();
    return sent;
}

platform::TextFile file;

std::vector<int> walked(const std::uint8_t* data, std::size_t size) {
    const int memory = memfd_create("command-file", MFD_CLOEXEC);
    if (memory < 0 || write(memory, data, size) != static_cast<ssize_t>(size)) std::abort();
    const std::string path = "/proc/self/fd/" + std::to_string(memory);
    if (!platform::open_text_file(file, path.c_str())) std::abort();

    tools::CommandWalk walk;
    tools::start_walk(walk);
    std::vector<int> sent;
    for (;;) {
        if (!tools::text_in_hand(walk)) {
            const tools::TextRead read = tools::read_next_text(walk, file);
            if (read == tools::TextRead::ended) break;
            if (read == tools::TextRead::end_command) {
                sent.push_back(tools::command_end);
                sent.push_back(wait_for_board);
                continue;
            }
            if (!tools::text_in_hand(walk)) continue;
        }
        if (static_cast<std::size_t>(walk.position) >= walk.length) {
            std::fprintf(stderr, "walk at %d of a piece of %zu\n", walk.position, walk.length);
            std::abort();
        }
        const tools::WalkStep step = tools::walk_one_character(walk);
        if (step.pending != 0) sent.push_back(step.pending);
        if (step.command_ended) {
            if (step.pending != tools::command_end) std::abort();
            sent.push_back(wait_for_board);
        }
    }
    platform::close_text_file(file);
    close(memory);
    return sent;
}

void print(const char* name, const std::vector<int>& sent) {
    std::fprintf(stderr, "%s:", name);
    for (const int c : sent) c == wait_for_board ? std::fprintf(stderr, " [wait]") : std::fprintf(stderr, " %02X", c);
    std::fprintf(stderr, "\n");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::vector<int> expected = model(data, size);
    const std::vector<int> got = walked(data, size);
    if (got != expected) {
        print("walk ", got);
        print("model", expected);
        std::abort();
    }
    return 0;
}
