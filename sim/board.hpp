// One simulated board: the firmware's side of both channels of its window.
//
// The board is a state machine that step_board moves on: each step looks at the
// mailbox bytes once, takes what the host has put there and answers, and lets the
// axes, the running text command and the download buffer advance to `now`. Every
// access to the window goes through the platform's board memory layer, so the board
// uses the same byte-wide acquire loads and release stores as the host programs. A step
// writes no files: the picture of a download is handed to the caller as it is drawn.
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "plot/hpgl_plot.hpp"
#include "sim/motion.hpp"
#include "sim/options.hpp"
#include "sim/playback.hpp"
#include "sim/transcript.hpp"

namespace vmrsim {

// The plot is a room of its own, drawn by the board's downloads.
using vmrplot::HpglPlot;

inline constexpr int axis_count = 32;  // the command word leaves 5 bits for the axis

// The type of the value in a reply, as the reporting entry point that reads it expects.
enum class ValueType : std::uint8_t { none, long32, single32, real64 };

// The reply type for a request with this opcode (none: the command has no reply).
ValueType reply_type(std::uint8_t opcode, ReplyKind reply_57);
// True for the opcodes of the board's binary command vocabulary.
bool is_catalogue_opcode(std::uint8_t opcode);
// Room for the bytes of a packet or a reply: a count byte says at most 255.
using MailboxBytes = std::array<std::uint8_t, 255>;
// Puts the reply bytes in `reply` and returns their number: the two bytes of the command
// word, then the value in `type`, shaped by the reply faults (half the value bytes, or
// 255 bytes of the reply repeated).
std::size_t encode_reply(MailboxBytes& reply, std::uint8_t word_low, std::uint8_t word_high, ValueType type,
                         double value, const Faults& faults);

// Bytes first in, first out, in room set aside once (set_room): what the board has to
// send, what was typed ahead, the download buffer. The board bounds what it takes into
// each, so a step moves bytes and allocates nothing. Only a text longer than the room
// (a message that quotes a very long file name, a recording's long answer) makes the
// room grow, and keeps every byte.
struct ByteQueue {
    std::vector<std::uint8_t> ring;  // its size is the room
    std::size_t first = 0;
    std::size_t count = 0;

    void set_room(std::size_t room);
    bool empty() const { return count == 0; }
    std::size_t size() const { return count; }
    std::uint8_t front() const { return ring[first]; }
    void pop_front() {
        first = first + 1 == ring.size() ? 0 : first + 1;
        --count;
    }
    void push_back(std::uint8_t byte) {
        if (count == ring.size()) set_room(ring.empty() ? 256 : 2 * ring.size());
        const std::size_t last = first + count;
        ring[last < ring.size() ? last : last - ring.size()] = byte;
        ++count;
    }
    void clear() { first = count = 0; }
};

// A text command that runs for a while, with BUSY set.
enum class Running : std::uint8_t { nothing, wait, move, startup, download };

struct Board {
    int number = 0;
    std::uint16_t segment = 0xD000;
    const Options* options = nullptr;
    Transcript* transcript = nullptr;
    std::array<Axis, axis_count> axes{};

    // Binary channel.
    long packets_taken = 0;
    MailboxBytes packet{};  // the packet being carried out
    MailboxBytes reply{};   // and its reply
    bool holding = false;   // a taken packet keeps CMD_COUNT until the hold ends
    bool hold_forever = false;
    int hold_axis = 0;  // 0x69: until this axis has stopped

    // Character channel.
    std::uint8_t status = 0;  // last value written to STATUS
    bool status_written = false;
    std::string line;  // the command being typed, in room kept from the start
    bool line_overflow = false;
    ByteQueue output;             // for CHAR_OUT, one at a time
    ByteQueue typeahead;          // taken while a command ran
    bool command_active = false;  // from the command's CR until its output was taken
    Running running = Running::nothing;
    double running_until = 0.0;  // wait, startup (< 0: until Ctrl-X)
    int running_axis = 0;        // move
    double char_seen_at = -1.0;  // slow intake: when the waiting character was seen

    // Download mode.
    ByteQueue download;            // bytes taken and not yet drained
    bool download_ended = false;   // Ctrl-Z taken
    bool download_filled = false;  // READY_FOR_DATA down until a quarter of the buffer is free
    double next_drain = 0.0;
    long download_bytes = 0;

    // The plot, only with plot_path set (else the download is drawn nowhere). The board
    // keeps none of the picture: the caller takes plot.drawn() after every step (at most
    // the text that one step's drain draws) and empties it. A download's end sets
    // picture_ended, and the download goes on, BUSY up, until the caller has written
    // plot.svg_head(), all the text it took, and plot.svg_tail() to picture_path, and
    // has called report_plot.
    HpglPlot plot;
    std::string plot_path;     // the first picture's file; the n-th is numbered_path(plot_path, n)
    long downloads = 0;        // downloads started, so that the caller can tell one from the next
    int pictures = 0;          // pictures ended
    std::string picture_path;  // the ended picture's file
    bool picture_ended = false;

    // The caller's, beside the board (the step never touches it): where it keeps the
    // text taken from plot.drawn() for download number `download`, and why the picture
    // cannot be written, if it cannot.
    struct PictureScratch {
        std::FILE* file = nullptr;
        long download = 0;
        std::string trouble;
    } picture_scratch;

    // A recorded session played back instead of the model (null: the model plays).
    Recording* recording = nullptr;
    std::size_t next_exchange = 0;  // the next recorded packet
    std::size_t next_typed = 0;     // the next recorded character
    bool playback_stopped = false;  // at the first difference: the board answers no more
};

// `path` with "-N" put before its extension, for the second and every later picture of
// a board (the first is `path` itself): house.svg, house-2.svg, house-3.svg.
std::string numbered_path(const std::string& path, int n);
// `path` with `suffix` put before its extension (or at its end, if it has none).
std::string path_with_suffix(const std::string& path, const std::string& suffix);

// Sets the board up and shows its state at start (STATUS, the start-up faults).
void start_board(Board& board, int number, const Options& options, Transcript& transcript, double now);
// The time of one pass over the boards, in seconds, read from the clock only when a
// step first needs it: a pass that finds every mailbox empty and nothing running or
// held reads no clock, and a request whose answer does not hang on the time (an axis
// at rest) reads none either. One reading serves the whole pass, so that the events of
// one pass share one time, as they would with the clock read at its start.
struct StepTime {
    double (*read)(void* context) = nullptr;  // null: `seconds` is the time
    void* context = nullptr;
    double seconds = 0.0;  // the latest reading, and so no later than the time now
    bool fresh = false;    // read in this pass
};
// Begins a pass: the next need reads the clock again.
inline void next_pass(StepTime& time) { time.fresh = time.read == nullptr; }
// The pass's time, read now if this pass has not read it yet.
inline double time_of(StepTime& time) {
    if (!time.fresh) {
        time.seconds = time.read(time.context);
        time.fresh = true;
    }
    return time.seconds;
}

// One look at the window. Returns true when something was taken or sent, so that the
// caller can keep polling hard while the host is active.
bool step_board(Board& board, StepTime& time);
// The same at a time the caller gives.
inline bool step_board(Board& board, double now) {
    StepTime time{nullptr, nullptr, now, true};
    return step_board(board, time);
}
// Whether the board leaves the window as it is until the host writes to it: nothing
// runs, nothing waits to be sent or taken up, no hold or recording goes on by itself.
bool board_at_rest(const Board& board);
// Lets the board play `recording` back from now on (sim/playback.hpp).
void start_playback(Board& board, Recording& recording, double now);
// Once the program has ended: whether the board's part of the recording was played
// through; if not, that is reported as the difference.
bool played_through(Board& board);
// Writes 0xFF over the whole window, as a bus with no board reads, so that a program
// still waiting on it is told that no board answers.
void leave_as_empty_bus(const Board& board);
// Says how the writing of the ended picture to picture_path went, as the end of the
// download, and lets the download command end. `reason` is why it was not written.
void report_plot(Board& board, bool written, std::string_view reason);
// That line, without its line end: "download done: N bytes, plot in FILE", or "..., plot
// not written to FILE: REASON".
std::string plot_report(long bytes, const std::string& picture_path, bool written, std::string_view reason);

}  // namespace vmrsim
