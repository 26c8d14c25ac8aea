#include "tools/command_walk.hpp"

namespace tools {
namespace {

constexpr char line_feed = '\n';
constexpr char carriage_return = '\r';
constexpr char double_quote = '"';
constexpr char backslash = '\\';

bool is_separator(char c) { return c == ' ' || c == '\t' || c == ';' || c == line_feed || c == carriage_return; }
bool is_line_end(char c) { return c == line_feed || c == carriage_return; }

bool piece_ends_line(const CommandWalk& walk) { return walk.length > 0 && walk.line[walk.length - 1] == line_feed; }

// The rest of the line is not walked, also the part of it that is still in the file.
void drop_rest_of_line(CommandWalk& walk) {
    walk.position = -1;
    walk.dropping_line = !piece_ends_line(walk);
}

// Moves on; at the end of the piece the command goes on with what the file gives next.
void advance(CommandWalk& walk) {
    const std::size_t next = static_cast<std::size_t>(walk.position) + 1;
    walk.position = next < walk.length ? static_cast<std::int16_t>(next) : std::int16_t{-1};
}

enum class TextRead {
    read,         // a piece was read (it may be one that is dropped whole)
    end_command,  // the file has ended with a command open: send its carriage return
    ended,        // the file has ended and nothing of it is left to send
};

// Reads the next piece of the command file; called when no text is in hand.
TextRead read_next_text(CommandWalk& walk, platform::TextFile& file) {
    const std::size_t length = platform::read_text_line(file, walk.line, line_capacity);
    if (length == 0) {
        // A backslash before the end of the text joins nothing; the open command ends here.
        walk.backslash_held = false;
        walk.dropping_line = false;
        if (!walk.command_open) return TextRead::ended;
        walk.command_open = false;
        return TextRead::end_command;
    }
    walk.length = length;
    walk.piece_starts_line = walk.last_piece_ended_line;
    walk.last_piece_ended_line = piece_ends_line(walk);
    walk.position = 0;
    if (walk.dropping_line) drop_rest_of_line(walk);
    return TextRead::read;
}

// Walks one character of the text in hand.
CommandStep walk_one_character(CommandWalk& walk) {
    if (walk.backslash_held) {
        // The backslash that ended the last piece: a line continuation if this piece
        // begins with the line end, otherwise a character of the command.
        walk.backslash_held = false;
        if (is_line_end(walk.line[0])) {
            drop_rest_of_line(walk);
            return {0, false, false};
        }
        walk.command_open = true;
        return {static_cast<std::uint8_t>(backslash), false, false};
    }

    const std::size_t p = static_cast<std::size_t>(walk.position);
    const char ch = walk.line[p];
    if (ch == double_quote) walk.quoted = !walk.quoted;
    if (ch == backslash) {
        if (p + 1 == walk.length) {
            walk.backslash_held = true;
            walk.position = -1;
            return {0, false, false};
        }
        if (is_line_end(walk.line[p + 1])) {
            drop_rest_of_line(walk);
            return {0, false, false};
        }
    }
    if (is_separator(ch) && !walk.quoted) {
        // At the start of a line nothing was sent for it: the line is skipped whole (after
        // a line continuation the command goes on with the next line).
        const bool at_line_start = p == 0 && walk.piece_starts_line;
        drop_rest_of_line(walk);
        if (at_line_start || !walk.command_open) return {0, false, false};
        walk.command_open = false;
        return {command_end, true, false};
    }
    advance(walk);
    if (ch == '\0') return {0, false, false};
    walk.command_open = true;
    return {static_cast<std::uint8_t>(ch), false, false};
}

}  // namespace

void start_walk(CommandWalk& walk) {
    walk.line[0] = '\0';
    walk.length = 0;
    walk.position = -1;
    walk.quoted = false;
    walk.command_open = false;
    walk.piece_starts_line = true;
    walk.last_piece_ended_line = true;
    walk.dropping_line = false;
    walk.backslash_held = false;
}

CommandStep next_command_character(CommandWalk& walk, platform::TextFile& file, MayWalk may_walk, void* context) {
    if (!text_in_hand(walk)) {
        switch (read_next_text(walk, file)) {
        case TextRead::read: break;
        case TextRead::end_command: return {command_end, true, false};
        case TextRead::ended: return {0, false, true};
        }
    }
    if (may_walk != nullptr && !may_walk(context)) return {0, false, false};
    if (!text_in_hand(walk)) return {0, false, false};  // a piece dropped whole
    return walk_one_character(walk);
}

}  // namespace tools
