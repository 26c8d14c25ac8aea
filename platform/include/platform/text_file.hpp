// Text files read as DOS reads them in text mode: a carriage return right before a line
// feed is dropped, the first Ctrl-Z (26) ends the text, and a failed read looks like the
// end, with `failed` set so that a caller can tell the two apart. A regular file whose
// end comes before the size it had when it was opened has shrunk under the reader (cut
// by another program): that is a failed read too, with `shrank` set. The file streams
// through a fixed buffer, so any size reads in constant memory.
#pragma once

#include <cstddef>
#include <cstdint>

namespace platform {

inline constexpr int text_end = -1;
inline constexpr std::size_t text_buffer_size = 1 << 16;

struct TextFile {
    int descriptor = -1;
    std::size_t next = 0;         // next unread byte of `buffer`
    std::size_t filled = 0;       // bytes of `buffer` that hold file data
    bool ended = false;           // the text has ended: Ctrl-Z, end of file or a read error
    bool failed = false;          // it ended on a read error, or short of the size at open
    bool shrank = false;          // it ended short of the size at open
    int error = 0;                // the errno of a failed open or read; 0 for none
    long long size_at_open = -1;  // a regular file's size when opened; -1 for any other file
    long long bytes_read = 0;     // taken from the file so far
    unsigned char buffer[text_buffer_size];
};

// Opens `path` for reading, closing first what `file` held open; false (with errno set)
// if it cannot be opened.
bool open_text_file(TextFile& file, const char* path);

// The next byte of the text, 0 to 255, or text_end; after the end, text_end again.
int read_text_byte(TextFile& file);

// The bytes of the file taken so far (a CR LF read as one line feed counts two), so that
// the byte read_text_byte returns next is byte text_position + 1 of the file.
inline long long text_position(const TextFile& file) {
    return file.bytes_read - static_cast<long long>(file.filled - file.next);
}

// Reads up to and including the next line feed, at most `capacity` - 1 bytes, and ends
// them with a 0. Returns the number of bytes read; 0 means the text has ended.
std::size_t read_text_line(TextFile& file, char* line, std::size_t capacity);

// Closes the file; false if closing failed. Safe on a file that is not open.
bool close_text_file(TextFile& file);

}  // namespace platform
