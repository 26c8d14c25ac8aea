#include "platform/trace.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include <fcntl.h>
#include <unistd.h>

#include "platform/board_memory.hpp"
#include "platform/clock.hpp"
#include "platform/named_file.hpp"

namespace platform {
namespace {

// Set once, before the trace is turned on.
int trace_descriptor = -1;
std::int64_t started_ns = 0;
const char* trace_path = nullptr;

// The first event of several threads at once starts the trace once.
std::mutex starting;

constexpr const char* event_names[] = {"packet", "reply", "char", "out"};
constexpr char hex_digits[] = "0123456789ABCDEF";

// A line is at most the time, the board, the event, 255 bytes of three characters and
// a remark, cut to its longest.
constexpr std::size_t longest_remark = 80;
constexpr std::size_t line_capacity = 64 + 3 * 255 + 3 + longest_remark;

char* put_text(char* at, const char* text) {
    while (*text != '\0') *at++ = *text++;
    return at;
}

// Digits of `value`, at least `width` of them.
char* put_number(char* at, std::uint64_t value, int width = 1) {
    char digits[24];
    int count = 0;
    do {
        digits[count++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    while (count < width) digits[count++] = '0';
    while (count > 0) *at++ = digits[--count];
    return at;
}

void say_cannot_write(const char* reason, const char* what) {
    std::fprintf(stderr, "%s: cannot write trace %s: %s; %s\n", program_invocation_short_name, trace_path, reason,
                 what);
}

// Reads VMR_TRACE and opens its file: the trace's state from here on.
detail::TraceState start_trace() {
    const char* path = std::getenv("VMR_TRACE");
    if (path == nullptr || path[0] == '\0') return detail::trace_off;
    trace_path = path;
    // The times count from the first access, which mapped the region; in a test's fake
    // memory, which maps nothing, from now.
    const std::int64_t mapped_ns = board_memory_mapped_ns();
    started_ns = mapped_ns >= 0 ? mapped_ns : monotonic_ns();
    // Opened as vmrsim's transcript is, and never over the region itself
    // (VMR_TRACE=$VMR_MEMORY).
    const char* reason = nullptr;
    trace_descriptor = open_output_file(path, reason, board_memory_descriptor());
    if (trace_descriptor < 0) {
        say_cannot_write(reason, "the program runs on without it");
        return detail::trace_off;
    }
    static constexpr char heading[] = "# host trace: SECONDS BOARD EVENT HEX...\n";
    // O_APPEND: a line of one thread lands whole after those of the others.
    const int flags = fcntl(trace_descriptor, F_GETFL);
    const bool started = flags >= 0 && fcntl(trace_descriptor, F_SETFL, flags | O_APPEND) == 0 &&
                         write(trace_descriptor, heading, sizeof heading - 1) == sizeof heading - 1;
    if (!started) {
        const int error = errno;
        close(trace_descriptor);
        trace_descriptor = -1;
        say_cannot_write(std::strerror(error), "the program runs on without it");
        return detail::trace_off;
    }
    return detail::trace_on;
}

}  // namespace

namespace detail {

std::atomic<std::uint8_t> trace_state{trace_unread};

void write_trace(TraceEvent event, std::uint16_t segment, const std::uint8_t* bytes, std::size_t count,
                 const char* remark) {
    if (trace_state.load(std::memory_order_acquire) == trace_unread) {
        const std::lock_guard<std::mutex> guard(starting);
        if (trace_state.load(std::memory_order_acquire) == trace_unread)
            trace_state.store(start_trace(), std::memory_order_release);
    }
    if (trace_state.load(std::memory_order_acquire) != trace_on) return;
    if (count > 255) count = 255;
    char line[line_capacity];
    const std::int64_t elapsed_ns = monotonic_ns() - started_ns;
    const std::uint64_t micros = elapsed_ns > 0 ? static_cast<std::uint64_t>(elapsed_ns) / 1000 : 0;
    char* at = put_number(line, micros / 1'000'000);
    *at++ = '.';
    at = put_number(at, micros % 1'000'000, 6);
    *at++ = ' ';
    at = put_number(at, static_cast<std::uint64_t>((segment - first_window_segment) >> 8));
    *at++ = ' ';
    at = put_text(at, event_names[static_cast<int>(event)]);
    for (std::size_t i = 0; i < count; ++i) {
        *at++ = ' ';
        *at++ = hex_digits[bytes[i] >> 4];
        *at++ = hex_digits[bytes[i] & 0x0F];
    }
    if (remark != nullptr) {
        at = put_text(at, " ; ");
        for (std::size_t i = 0; i < longest_remark && remark[i] != '\0'; ++i) *at++ = remark[i];
    }
    *at++ = '\n';
    const std::size_t length = static_cast<std::size_t>(at - line);
    // One write of O_APPEND: a line of one thread lands whole after those of the others.
    ssize_t written;
    do written = write(trace_descriptor, line, length);
    while (written < 0 && errno == EINTR);
    if (written != static_cast<ssize_t>(length)) {
        if (written >= 0) errno = ENOSPC;
        // Said once, by the thread that met the failure first.
        std::uint8_t on = trace_on;
        if (trace_state.compare_exchange_strong(on, trace_off))
            say_cannot_write(std::strerror(errno), "the trace stops here");
    }
}

}  // namespace detail
}  // namespace platform
