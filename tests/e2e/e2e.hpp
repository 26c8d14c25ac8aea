// The real programs under the real simulated board, as a user runs them from a shell:
// `vmrsim run [OPTIONS] -- PROGRAM ...` in a working directory of the test's own, with
// the board's transcript read back to see every byte that crossed the window.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "support/board_process.hpp"
#include "support/temp_dir.hpp"

namespace e2e {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

inline const std::string vmrsim = PROGRAM_vmrsim;

using vmrtest::read_file;
using vmrtest::write_file;

// Each test gets a directory of its own: the working directory of the programs (they take
// file names by relative path, as a '/' starts an option), and vmrsim's runtime directory
// for its region file.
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
        std::vector<std::string> argv{"/bin/sh", "-c", "cd \"$1\" && shift && exec \"$@\" " + redirect, "sh",
                                      dir.string(), vmrsim, "run"};
        argv.insert(argv.end(), options.begin(), options.end());
        argv.push_back("--");
        argv.insert(argv.end(), program.begin(), program.end());
        return vmrtest::run_program(argv, "", "", limit, SIGTERM);
    }

    vmrtest::TempDir temp{"vmr-e2e"};
    const fs::path dir = temp.path();
};

// One line of the transcript: TIME BOARD EVENT [HEX...] [; REMARK].
struct Event {
    double time = 0;
    int board = 0;
    std::string_view name;
    std::string bytes;
};

// Calls `visit` for every event of `transcript` in order; '#' lines are comments. Goes
// through a long transcript quickly, without keeping its events.
inline void for_each_event(std::string_view transcript, const std::function<void(const Event&)>& visit) {
    auto hex_digit = [](char c) { return c <= '9' ? c - '0' : c - 'A' + 10; };
    Event event;
    while (!transcript.empty()) {
        const std::size_t end = transcript.find('\n');
        std::string_view line = transcript.substr(0, end);
        transcript.remove_prefix(end == std::string_view::npos ? transcript.size() : end + 1);
        if (line.empty() || line[0] == '#') continue;
        if (const std::size_t remark = line.find(" ; "); remark != std::string_view::npos) line = line.substr(0, remark);
        const char* at = line.data();
        const char* const last = line.data() + line.size();
        auto [after_time, time_error] = std::from_chars(at, last, event.time);
        auto [after_board, board_error] = std::from_chars(after_time + 1, last, event.board);
        const char* name = after_board + 1;
        const char* name_end = std::find(name, last, ' ');
        ASSERT_TRUE(time_error == std::errc() && board_error == std::errc() && name < name_end) << line;
        event.name = std::string_view(name, static_cast<std::size_t>(name_end - name));
        event.bytes.clear();
        for (at = name_end; at < last; at += 3) {
            ASSERT_TRUE(last - at >= 3 && at[0] == ' ') << line;
            event.bytes += static_cast<char>(hex_digit(at[1]) * 16 + hex_digit(at[2]));
        }
        visit(event);
    }
}

// The bytes of every `name` event of board 0 ("char": taken from CHAR_IN, "out": placed
// in CHAR_OUT), in order.
inline std::string event_bytes(std::string_view transcript, std::string_view name) {
    std::string bytes;
    for_each_event(transcript, [&](const Event& event) {
        EXPECT_EQ(event.board, 0);
        if (event.name == name) bytes += event.bytes;
    });
    return bytes;
}

constexpr std::uint8_t busy_bit = 0x10;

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
            busy = (static_cast<std::uint8_t>(event.bytes.at(0)) & busy_bit) != 0;
            if (!busy) command_running = false;
        }
        if (event.name != "char" || !found.empty()) return;
        if (command_running) found = "byte " + std::to_string(taken) + " taken while busy";
        if (event.bytes == "\r" && !busy) found = "byte " + std::to_string(taken) + ": a carriage return with BUSY down";
        if (event.bytes == "\r") command_running = true;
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
