// The real programs under the real simulated board, as a user runs them from a shell:
// `vmrsim run [OPTIONS] -- PROGRAM ...` in a working directory of the test's own, with
// the board's transcript read back to see every byte that crossed the window.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "platform/board_window.hpp"
#include "support/board_process.hpp"
#include "support/temp_dir.hpp"
#include "support/transcript.hpp"

namespace e2e {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

inline const std::string vmrsim = PROGRAM_vmrsim;

using vmrtest::read_file;
using vmrtest::write_file;

// Each test gets a directory of its own: the working directory of the programs (the tests
// name files by relative path, as DOS users did), and vmrsim's runtime directory for its
// region file.
class EndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directory(dir / "runtime");
        setenv("XDG_RUNTIME_DIR", (dir / "runtime").c_str(), 1);
    }

    // `vmrsim run OPTIONS -- PROGRAM...` started by a shell in `dir`, with `redirect`
    // applied to it (">&-", ">/dev/full"), no standard input and no terminal. At the limit
    // vmrsim gets SIGTERM, which it passes on.
    vmrtest::RunResult run(const std::vector<std::string>& options, const std::vector<std::string>& program,
                           const std::string& redirect = "", std::chrono::milliseconds limit = 30s) {
        std::vector<std::string> argv{
            "/bin/sh", "-c", "cd \"$1\" && shift && exec \"$@\" " + redirect, "sh", dir.string(), vmrsim, "run"};
        argv.insert(argv.end(), options.begin(), options.end());
        argv.push_back("--");
        argv.insert(argv.end(), program.begin(), program.end());
        return vmrtest::run_program(argv, "", "", limit, SIGTERM);
    }

    vmrtest::TempDir temp{"vmr-e2e"};
    const fs::path dir = temp.path();
};

using Event = vmrtest::TranscriptEvent;
using vmrtest::event_bytes;
using vmrtest::for_each_event;

// The first character the board took after a command's carriage return while the board
// was still busy with that command, as "byte N ..."; empty when every one came after BUSY
// fell. The board raises BUSY before it shows the carriage return taken, so a carriage
// return with BUSY down is reported too: the transcript would not show the wait.
inline std::string character_taken_while_busy(std::string_view transcript) {
    bool busy = false, command_running = false;
    std::size_t taken = 0;
    std::string found;
    for_each_event(transcript, [&](const Event& event) {
        if (event.name == "status") {
            busy = (event.bytes.at(0) & platform::BUSY) != 0;
            if (!busy) command_running = false;
        }
        if (event.name != "char" || !found.empty()) return;
        const bool carriage_return = event.bytes.size() == 1 && event.bytes[0] == '\r';
        if (command_running) found = "byte " + std::to_string(taken) + " taken while busy";
        if (carriage_return && !busy) found = "byte " + std::to_string(taken) + ": a carriage return with BUSY down";
        if (carriage_return) command_running = true;
        ++taken;
    });
    return found;
}

// Where two byte strings first differ, for a readable failure on megabytes.
inline std::string first_difference(const std::string& expected, const std::string& got) {
    std::size_t at = 0;
    while (at < expected.size() && at < got.size() && expected[at] == got[at]) ++at;
    if (at == expected.size() && at == got.size()) return "equal";
    const std::size_t from = at < 16 ? 0 : at - 16;
    return "first difference at byte " + std::to_string(at) + " of " + std::to_string(expected.size()) + "/" +
           std::to_string(got.size()) + ": expected ..." +
           vmrtest::hex(std::string_view(expected).substr(std::min(from, expected.size()), at + 16 - from)) +
           " got ..." + vmrtest::hex(std::string_view(got).substr(std::min(from, got.size()), at + 16 - from));
}

}  // namespace e2e
