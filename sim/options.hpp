// The command line of vmrsim: what to do, the boards to play, how they behave and which
// faults they put on.
#pragma once

#include <string>
#include <vector>

#include "sim/motion.hpp"

namespace vmrsim {

enum class ReplyKind { get_long, get_single, get_real };

struct Faults {
    int hold_mailbox = 0;        // the n-th packet (from 1) is never freed; 0: none
    bool short_reply = false;    // replies carry only half of their value
    bool no_reply = false;       // requests are taken but never answered
    bool long_reply = false;     // every reply is 255 bytes long
    double busy_at_start = 0.0;  // seconds BUSY stays set at start; < 0: until Ctrl-X
    bool never_ready = false;    // READY_FOR_DATA is never set
    double slow_intake = 0.0;    // seconds a character waits in CHAR_IN before it is taken
    bool all_bytes = false;      // sends every byte 1 to 255 through CHAR_OUT at start
};

struct Options {
    enum class Command { none, help, version, run, serve, plot } command = Command::none;
    std::vector<int> boards;  // in ascending order, no repeats
    MotionLimits limits;
    std::string transcript;          // empty: none; "-": standard error
    std::string plot;                // SVG file written at the end of each download
    double download_rate = 10000.0;  // bytes per second that leave the download buffer
    int download_buffer = 256;       // bytes the download buffer holds
    ReplyKind reply_57 = ReplyKind::get_real;
    Faults faults;
    std::string expect;                // a recorded session to play back; empty: the model plays
    std::string memory;                // serve: the region file
    std::vector<std::string> program;  // run: the program and its arguments
    std::string load_file;             // plot: the file drawn
    std::string out;                   // plot: the picture's file
};

// The picture `vmrsim plot FILE` writes without --out: FILE with ".svg" in the place of
// its extension, or after its name if it has none.
std::string default_picture_path(const std::string& load_file);

// Fills `options` from the arguments after the program name. On a bad command line it
// returns false with one line of explanation in `error`.
bool parse_options(int argc, char** argv, Options& options, std::string& error);

const char* help_text();

}  // namespace vmrsim
