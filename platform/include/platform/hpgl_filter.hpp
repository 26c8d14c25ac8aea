// The load file's way to the board, one item per fetch.
//
// Bytes of the load file are sent as they stand, with three exceptions: a 0 byte is
// dropped (0 means "empty" in the mailbox), the HP-GL device-control sequences are
// removed, and the end of the file becomes the end-of-file mark 26. A device-control
// sequence is ESC '.' and a letter; behind one of the parameter letters '@' 'H' 'I' 'M'
// 'N' it runs on up to and including the next ':'. Any other byte in the place of the
// letter ends the sequence there. ESC is looked for only where a new item begins.
//
// filter_byte and filter_end are the bare state machine, fed one byte at a time, so
// that any stream goes through in constant memory. next_load_item is one fetch of a
// download on top of it: it reads until an item is complete.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/text_file.hpp"

namespace platform {

inline constexpr std::uint8_t end_of_file_mark = 26;

enum class FilterPlace : std::uint8_t {
    item_start,       // the next byte begins a new item
    after_escape,     // ESC read: '.' must follow
    sequence_letter,  // ESC '.' read: the letter comes next
    parameters,       // behind a parameter letter: up to ':'
};

// The bytes of a sequence kept for a message: ESC and what follows it.
inline constexpr std::size_t sequence_kept = 12;

struct HpglFilter {
    FilterPlace place = FilterPlace::item_start;
    // The last sequence begun: where its ESC lies in the file (from 0; next_load_item
    // keeps it), and its first bytes.
    long long sequence_at = 0;
    std::uint8_t sequence[sequence_kept] = {};
    std::uint8_t sequence_length = 0;
    bool sequence_cut = false;  // it held more than sequence_kept bytes
};

enum class FilterStep : std::uint8_t {
    read_on,         // the item goes on: read the next byte within the same fetch
    send,            // the byte is an item of its own: it is sent
    nothing,         // the item is complete and sends nothing (a 0 byte, a whole sequence)
    end_of_file,     // the file ended where an item begins: the end-of-file mark is sent
    invalid_escape,  // ESC not followed by '.', or ESC last in the file
    unended_escape,  // the file ended inside a sequence's parameters
};

FilterStep filter_byte(HpglFilter& filter, std::uint8_t byte);

// The file has ended. In the place of a sequence letter the sequence just ends
// (nothing), and the next call meets the end where an item begins.
FilterStep filter_end(HpglFilter& filter);

// One fetch: the step that completed the item, and the character it makes pending
// (the byte for send, 26 for end_of_file, otherwise 0). The caller closes the file
// after end_of_file; the reader reports the end again on every later read.
struct LoadItem {
    FilterStep step;
    std::uint8_t character;
};
LoadItem next_load_item(HpglFilter& filter, TextFile& file);

// The two error messages, without line end, for the steps that end the program.
const char* filter_error_message(FilterStep step);

// Where the sequence that failed lies and what it holds, for a user to find it, as
// `at byte N: "ESC%0BIN;SP1"...` (N counted from 1; ESC as ESC, '"' and bytes outside
// '!' to '~' as <hex>, at most sequence_kept bytes and ... when there were more). After an
// invalid escape it reads on in `file`, up to sequence_kept bytes in all, to show what
// follows: call it only once the download has failed. Writes at most `capacity` - 1
// characters and a 0; returns the characters written.
std::size_t describe_failed_sequence(HpglFilter& filter, FilterStep step, TextFile& file, char* text,
                                     std::size_t capacity);

}  // namespace platform
