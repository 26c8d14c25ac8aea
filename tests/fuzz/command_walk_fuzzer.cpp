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

#include "tools/command_walk.hpp"
#include "platform/text_file.hpp"
#include "support/text_models.hpp"

namespace {

constexpr int wait_for_board = vmrtest::command_file_wait;  // after the carriage return that ends a command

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
        if (tools::text_in_hand(walk) && static_cast<std::size_t>(walk.position) >= walk.length) {
            std::fprintf(stderr, "walk at %d of a piece of %zu\n", walk.position, walk.length);
            std::abort();
        }
        const tools::CommandStep step = tools::next_command_character(walk, file);
        if (step.file_ended) break;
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
    const std::vector<int> expected = vmrtest::command_file_model(data, size);
    const std::vector<int> got = walked(data, size);
    if (got != expected) {
        print("walk ", got);
        print("model", expected);
        std::abort();
    }
    return 0;
}
