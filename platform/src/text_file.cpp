/*
 * Reads a file as text, by the byte or by the line, through the buffer kept in TextFile. Lines are
 * built from bytes, and bytes from a one-byte look ahead that refills the buffer, ends the text at
 * Ctrl-Z and lets CR LF be joined into one line feed. Once the end is met, reads give text_end
 * until the file is opened again.
 */
#include "platform/text_file.hpp"

#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {
namespace {

constexpr int ctrl_z = 26;
constexpr int carriage_return = 13;
constexpr int line_feed = 10;

// The next raw byte of the file without taking it, or text_end.
int peek_raw(TextFile& file) {
    if (file.ended) return text_end;
    if (file.next == file.filled) {
        ssize_t got = 0;
        do {
            got = read(file.descriptor, file.buffer, sizeof file.buffer);
        } while (got < 0 && errno == EINTR);
        if (got <= 0) {
            file.ended = true;  // the end, or a read error, which reads the same
            // An end before the size seen at opening counts as a failure. With no known size, -1,
            // this cannot become true.
            file.shrank = got == 0 && file.bytes_read < file.size_at_open;
            file.failed = got < 0 || file.shrank;
            if (got < 0) file.error = errno;
            return text_end;
        }
        file.bytes_read += got;
        file.next = 0;
        file.filled = static_cast<std::size_t>(got);
    }
    const int byte = file.buffer[file.next];
    if (byte == ctrl_z) {
        file.ended = true;
        return text_end;
    }
    return byte;
}

}  // namespace

// The descriptor must already be negative or open, since it is closed first.
bool open_text_file(TextFile& file, const char* path) {
    close_text_file(file);  // a file still open would otherwise leak its descriptor
    file.descriptor = open(path, O_RDONLY | O_CLOEXEC);
    const int open_error = file.descriptor < 0 ? errno : 0;
    file.error = open_error;
    file.next = file.filled = 0;
    file.ended = false;
    file.failed = false;
    file.shrank = false;
    file.bytes_read = 0;
    file.size_at_open = -1;
    struct stat status {};
    if (file.descriptor >= 0 && fstat(file.descriptor, &status) == 0 && S_ISREG(status.st_mode))
        file.size_at_open = status.st_size;
    errno = open_error;  // as the header promises, whatever fstat did
    return file.descriptor >= 0;
}

int read_text_byte(TextFile& file) {
    const int byte = peek_raw(file);
    if (byte == text_end) return text_end;
    ++file.next;
    // This look may refill the buffer, so the byte was copied out before it. A carriage return
    // without a line feed behind it is returned as it is, even as the last byte.
    if (byte == carriage_return && peek_raw(file) == line_feed) {
        ++file.next;
        return line_feed;
    }
    return byte;
}

// Keeps the line feed and leaves room for the closing zero. A longer line goes on in the next
// call: with capacity 4, ABCDE comes as ABC, then DE and its line feed.
std::size_t read_text_line(TextFile& file, char* line, std::size_t capacity) {
    std::size_t length = 0;
    while (length + 1 < capacity) {
        const int byte = read_text_byte(file);
        if (byte == text_end) break;
        line[length++] = static_cast<char>(byte);
        if (byte == line_feed) break;
    }
    if (capacity > 0) line[length] = '\0';
    return length;
}

bool close_text_file(TextFile& file) {
    if (file.descriptor < 0) return true;
    const int result = close(file.descriptor);
    file.descriptor = -1;
    file.ended = true;
    return result == 0;
}

}  // namespace platform
