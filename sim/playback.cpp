// A recorded session played back on the boards' windows.
#include "sim/playback.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>

#include <unistd.h>

#include "platform/board_window.hpp"
#include "platform/named_file.hpp"
#include "sim/board_parts.hpp"

namespace vmrsim {
namespace {

// "'WORD' WHAT", built piece by piece (GCC 12 warns wrongly of "'" + std::string(...) + ...).
std::string quoted(std::string_view word, std::string_view what) {
    std::string text = "'";
    text += word;
    text += "' ";
    text += what;
    return text;
}

// A mailbox's count byte says how many bytes it holds: no packet or reply has more.
constexpr std::size_t mailbox_bytes = 255;

// The longest line an event can be: each of a mailbox's bytes as " HH", and room for the
// time, the board, the event's name and any remark that vmrsim's transcript gives. A
// longer line is no event, and nothing past it is read (a file with no line ends at all
// would otherwise be taken whole).
constexpr std::size_t longest_line = 3 * mailbox_bytes + 1024;

// How a read ended. After too_long the rest of the line is still unread in the file, and after
// failed the text is incomplete, so a caller must stop at either rather than read on.
enum class LineRead { line, end, too_long, failed };

// The next line of `file` in `line`, without its end.
LineRead next_line(std::FILE* file, std::string& line) {
    line.clear();
    // The character stays an int until it is compared with EOF, since a byte FF held in a char
    // could be taken for the end of the file.
    for (int c = std::getc(file); c != EOF; c = std::getc(file)) {
        if (c == '\n') return LineRead::line;
        // Checked only when one more character has come, so a line of exactly 1789 characters (3 *
        // 255 + 1024) still passes and the next character makes it too long.
        if (line.size() == longest_line) return LineRead::too_long;
        line += static_cast<char>(c);
    }
    if (std::ferror(file)) return LineRead::failed;
    // A last line without a line end still counts as a line. Only an empty rest is the end, so a
    // file that closes with a line end yields no extra empty line.
    return line.empty() ? LineRead::end : LineRead::line;
}

// Gives the value 0 to 15 of one hex digit in either case. On any other character it returns false
// and leaves `value` as it was.
bool hex_digit(char c, std::uint8_t& value) {
    if (c >= '0' && c <= '9')
        value = static_cast<std::uint8_t>(c - '0');
    else if (c >= 'A' && c <= 'F')
        value = static_cast<std::uint8_t>(c - 'A' + 10);
    else if (c >= 'a' && c <= 'f')
        value = static_cast<std::uint8_t>(c - 'a' + 10);
    else
        return false;
    return true;
}

// Cuts the next word off the front of `text`, so repeated calls walk through the line. Only spaces
// separate words; a tab stays part of its word. An empty result means nothing is left. The word is
// a view into the caller's text and holds only as long as that does.
std::string_view next_word(std::string_view& text) {
    const std::size_t start = text.find_first_not_of(' ');
    if (start == std::string_view::npos) {
        text = {};
        return {};
    }
    text.remove_prefix(start);
    const std::size_t end = text.find(' ');
    const std::string_view word = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end);
    return word;
}

// One event line; false with the reason when it is not one.
bool parse_line(std::string_view text, int& board, std::string_view& event, std::vector<std::uint8_t>& bytes,
                std::string& reason) {
    // The remark goes first, or its words would be read as hex bytes. From "1.5 0 packet 15 21 ;
    // as recorded" only "1.5 0 packet 15 21" is left.
    if (const std::size_t remark = text.find(" ;"); remark != std::string_view::npos) text = text.substr(0, remark);
    const std::string_view seconds = next_word(text);
    const std::string_view board_word = next_word(text);
    event = next_word(text);
    // An empty event means fewer than three words, so past this check the time and the board are
    // known to be there too.
    if (event.empty()) {
        reason = "not an event (SECONDS BOARD EVENT HEX...)";
        return false;
    }
    if (seconds.find_first_not_of("0123456789.") != std::string_view::npos) {
        reason = quoted(seconds, "is not a time in seconds");
        return false;
    }
    // The tests run from left to right: stoi is reached only with one or two digits, so it can
    // neither throw nor overflow. The limit of 15 keeps the number inside the 16 entries of
    // Recording::boards, which it indexes.
    if (board_word.empty() || board_word.size() > 2 ||
        board_word.find_first_not_of("0123456789") != std::string_view::npos ||
        std::stoi(std::string(board_word)) > 15) {
        reason = quoted(board_word, "is not a board number 0 to 15");
        return false;
    }
    board = std::stoi(std::string(board_word));
    bytes.clear();
    for (std::string_view word = next_word(text); !word.empty(); word = next_word(text)) {
        std::uint8_t high = 0, low = 0;
        if (word.size() != 2 || !hex_digit(word[0], high) || !hex_digit(word[1], low)) {
            reason = quoted(word, "is not a byte in two hex digits");
            return false;
        }
        // The first digit is the high half: "1F" gives 1 and 15, so 1 << 4 | 15 = 31.
        bytes.push_back(static_cast<std::uint8_t>(high << 4 | low));
    }
    return true;
}

// Ends the playback on this board alone: step_playback does nothing more for it once
// playback_stopped is set, while other boards play on. The board must have a recording.
void stop_on_difference(Board& board, std::size_t line, const std::string& expected, const std::string& came) {
    report_difference(*board.recording, line, expected, came);
    board.playback_stopped = true;
}

// Derives the status from what is left in `output`, so it must be called after each change there
// that matters to the host. An unchanged status is neither stored nor noted again, which lets
// step_playback call it on every step; status_written makes the first call write in any case.
void write_status(Board& board, double now) {
    // BUSY while the recorded characters are still to be taken; else ready for data, so
    // that a download goes on as it did.
    const std::uint8_t status = board.output.empty() ? platform::READY_FOR_DATA : platform::BUSY;
    if (board.status_written && status == board.status) return;
    store(board, platform::STATUS, status);
    board.status = status;
    board.status_written = true;
    note(board, now, "status", &status, 1);
}

// Compares the packet in the mailbox with the board's next recorded one and, if they agree, gives
// the recorded reply and frees the mailbox. On a difference it stops the playback and leaves
// CMD_COUNT set, so the packet is never freed. Either way something happened, hence always true.
bool play_packet(Board& board, std::uint8_t count, double now) {
    std::uint8_t* packet = board.packet.data();
    for (std::uint16_t i = 0; i < count; ++i)
        packet[i] = load(board, static_cast<std::uint16_t>(platform::CMD_DATA + i));
    const RecordedBoard& recorded = board.recording->boards[static_cast<std::size_t>(board.number)];
    if (board.next_exchange >= recorded.exchanges.size()) {
        // No recorded line matches a packet too many, so the message names the line after this
        // board's last event.
        stop_on_difference(board, recorded.last_line + 1, "no more packets on board " + std::to_string(board.number),
                           event_text("packet", {packet, packet + count}));
        return true;
    }
    const RecordedBoard::Exchange& exchange = recorded.exchanges[board.next_exchange];
    // With both ends given, std::equal also compares the lengths: a packet that is only the
    // beginning of the recorded one differs.
    if (!std::equal(packet, packet + count, exchange.packet.begin(), exchange.packet.end())) {
        stop_on_difference(board, exchange.line, event_text("packet", exchange.packet),
                           event_text("packet", {packet, packet + count}));
        return true;
    }
    ++board.next_exchange;
    note(board, now, "packet", packet, count, "as recorded");
    if (exchange.has_reply) {
        // The bytes go in before their count, so that a host that waits for the count finds the
        // whole reply. The count fits a byte because read_recording refuses replies over 255
        // bytes.
        for (std::size_t i = 0; i < exchange.reply.size(); ++i)
            store(board, static_cast<std::uint16_t>(platform::REPLY_DATA + i), exchange.reply[i]);
        store(board, platform::REPLY_COUNT, static_cast<std::uint8_t>(exchange.reply.size()));
        note(board, now, "reply", exchange.reply.data(), exchange.reply.size());
    }
    // Freed only after the reply is in place, so a host that sees the mailbox free can already
    // find the reply there.
    store(board, platform::CMD_COUNT, 0);
    note(board, now, "free", nullptr, 0);
    return true;
}

// The counterpart of play_packet for one character from CHAR_IN. Packets and characters have
// separate positions in the recording, so their order relative to each other is not compared. On a
// difference CHAR_IN keeps the character.
bool play_character(Board& board, std::uint8_t c, double now) {
    const RecordedBoard& recorded = board.recording->boards[static_cast<std::size_t>(board.number)];
    if (board.next_typed >= recorded.typed.size()) {
        stop_on_difference(board, recorded.last_line + 1, "no more characters on board " + std::to_string(board.number),
                           event_text("char", {c}));
        return true;
    }
    const RecordedBoard::Typed& typed = recorded.typed[board.next_typed];
    if (c != typed.character) {
        stop_on_difference(board, typed.line, event_text("char", {typed.character}), event_text("char", {c}));
        return true;
    }
    ++board.next_typed;
    // Appended, not replaced: characters due from earlier ones may still be waiting to be sent.
    for (const std::uint8_t sent : typed.sent_after) board.output.push_back(sent);
    write_status(board, now);  // BUSY before CHAR_IN shows the character taken
    store(board, platform::CHAR_IN, 0);
    note(board, now, "char", &c, 1, "as recorded");
    return true;
}

// Reads the events of the recording from `file`; false with the line and why in `error`.
bool read_recording(Recording& recording, std::FILE* file, std::string& error) {
    const std::string& path = recording.path;
    std::string line;
    // Room for the longest line at once, so the one buffer serves the whole file without growing.
    line.reserve(longest_line);
    std::vector<std::uint8_t> bytes;
    std::size_t number = 0;
    for (;;) {
        const LineRead read = next_line(file, line);
        if (read == LineRead::end) break;
        if (read == LineRead::failed) {
            error = "cannot read trace " + path + ": " + std::strerror(errno);
            return false;
        }
        // Comments and empty lines are counted too, so that messages give the line as an editor
        // shows it.
        ++number;
        const std::string at = "trace " + path + ":" + std::to_string(number) + ": ";
        if (read == LineRead::too_long) {
            error = at + "longer than any event can be (" + std::to_string(longest_line) + " characters)";
            return false;
        }
        // Files with CR LF line ends are read as well; left in place, the CR would become part of
        // the last word.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty() || line[0] == '#') continue;
        int board = 0;
        std::string_view event;
        std::string reason;
        if (!parse_line(line, board, event, bytes, reason)) {
            error = at + reason;
            return false;
        }
        RecordedBoard& recorded = recording.boards[static_cast<std::size_t>(board)];
        const bool counts = event == "packet" || event == "reply" || event == "char" || event == "out";
        if (!counts) continue;  // the board's other events (status, free) are not the host's doing
        // A reply may be empty, but a packet, char or out without bytes would have nothing to
        // compare or send.
        if (bytes.empty() && event != "reply") {
            error = at + "a " + std::string(event) + " without bytes";
            return false;
        }
        // Played back, a longer one would run past its mailbox into the next board's window.
        if ((event == "packet" || event == "reply") && bytes.size() > mailbox_bytes) {
            error = at + "a " + std::string(event) + " of " + std::to_string(bytes.size()) +
                    " bytes does not fit its mailbox (" + std::to_string(mailbox_bytes) + " at most)";
            return false;
        }
        recorded.plays = true;
        recorded.last_line = number;
        if (event == "packet") {
            recorded.exchanges.push_back({number, bytes, false, {}});
        } else if (event == "reply") {
            // A reply belongs to the board's latest packet, and each packet takes one at most.
            // Characters recorded in between do not matter.
            if (recorded.exchanges.empty() || recorded.exchanges.back().has_reply) {
                error = at + "a reply without a packet before it";
                return false;
            }
            recorded.exchanges.back().has_reply = true;
            recorded.exchanges.back().reply = bytes;
        } else if (event == "char") {
            // One line may hold several characters, and each becomes an entry of its own with the
            // same line number. After "char 41 0D" and "out 4F 4B", 41 has nothing to send and 0D
            // sends both bytes.
            for (std::uint8_t c : bytes) recorded.typed.push_back({number, c, {}});
        } else {
            auto& sent = recorded.typed.empty() ? recorded.sent_first : recorded.typed.back().sent_after;
            sent.insert(sent.end(), bytes.begin(), bytes.end());
        }
    }
    recording.lines = number;
    return true;
}

}  // namespace

bool load_recording(Recording& recording, const std::string& path, std::string& error) {
    const char* reason = nullptr;
    const int fd = platform::open_input_file(path.c_str(), reason);
    std::FILE* file = fd >= 0 ? fdopen(fd, "rb") : nullptr;
    if (file == nullptr) {
        // The reason is taken before close, which may change errno. The descriptor is closed here
        // because without a stream nothing else owns it; otherwise fclose below closes both.
        if (fd >= 0) {
            reason = std::strerror(errno);
            close(fd);
        }
        error = "cannot read trace " + path + ": " + reason;
        return false;
    }
    recording.path = path;
    const bool read = read_recording(recording, file, error);
    std::fclose(file);
    return read;
}

void report_difference(Recording& recording, std::size_t line, const std::string& expected, const std::string& came) {
    // The atomic exchange lets exactly one caller see false, so even boards that differ at the
    // same moment on their own threads print one line between them.
    if (recording.differed.exchange(true)) return;
    std::fprintf(stderr, "vmrsim: %s:%zu: expected %s, came %s\n", recording.path.c_str(), line, expected.c_str(),
                 came.c_str());
}

std::string event_text(const char* event, const std::vector<std::uint8_t>& bytes) {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string text = event;
    for (const std::uint8_t byte : bytes) {
        text += ' ';
        text += digits[byte >> 4];
        text += digits[byte & 0x0F];
    }
    return text;
}

// Ties the board to its part of the recording, which the board only points to, so the recording
// must outlive the playback. What was sent before any character typed is queued ahead of the first
// status, which is therefore BUSY if there is any.
void start_playback(Board& board, Recording& recording, double now) {
    board.recording = &recording;
    const RecordedBoard& recorded = recording.boards[static_cast<std::size_t>(board.number)];
    board.output.clear();
    for (const std::uint8_t sent : recorded.sent_first) board.output.push_back(sent);
    write_status(board, now);
}

// One round: take a packet, take a character, then send at most one character. Returns whether any
// of these happened, so that a caller can tell an idle step. A difference ends the round at once.
bool step_playback(Board& board, double now) {
    if (board.playback_stopped) return false;
    bool active = false;
    if (const std::uint8_t count = load(board, platform::CMD_COUNT); count != 0)
        active = play_packet(board, count, now);
    if (board.playback_stopped) return active;
    if (const std::uint8_t c = load(board, platform::CHAR_IN); c != 0) active = play_character(board, c, now) || active;
    if (board.playback_stopped) return active;
    // CHAR_OUT holds one character and reads 0 once the host has taken it; writing earlier would
    // overwrite one not yet read.
    if (!board.output.empty() && load(board, platform::CHAR_OUT) == 0) {
        const std::uint8_t c = board.output.front();
        board.output.pop_front();
        store(board, platform::CHAR_OUT, c);
        note(board, now, "out", &c, 1);
        active = true;
    }
    // BUSY clears only once the last character sent has been taken.
    if (board.output.empty() && load(board, platform::CHAR_OUT) == 0) write_status(board, now);
    return active;
}

// Asked once the program has ended: true if nothing recorded for this board is left over. What is
// left is reported as a difference, packets first, then typed characters, then output not taken.
bool played_through(Board& board) {
    // A board without a recording has nothing to miss and passes; one already stopped fails
    // without a second report.
    if (board.recording == nullptr || board.playback_stopped) return board.recording == nullptr;
    const RecordedBoard& recorded = board.recording->boards[static_cast<std::size_t>(board.number)];
    const std::string ended = "the program's end";
    if (board.next_exchange < recorded.exchanges.size()) {
        const auto& exchange = recorded.exchanges[board.next_exchange];
        report_difference(*board.recording, exchange.line, event_text("packet", exchange.packet), ended);
        return false;
    }
    if (board.next_typed < recorded.typed.size()) {
        const auto& typed = recorded.typed[board.next_typed];
        report_difference(*board.recording, typed.line, event_text("char", {typed.character}), ended);
        return false;
    }
    if (!board.output.empty() || load(board, platform::CHAR_OUT) != 0) {
        report_difference(*board.recording, recorded.last_line, "the board's characters to be taken", ended);
        return false;
    }
    return true;
}

}  // namespace vmrsim
