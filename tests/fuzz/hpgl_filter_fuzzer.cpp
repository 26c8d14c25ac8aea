// The load file's way to the board, from the file's bytes on disk through the text-mode
// reader and the device-control filter, against a model that works on the whole input
// at once: the same characters sent and the same end, for every input.

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "platform/hpgl_filter.hpp"

namespace {

struct Outcome {
    std::string sent;  // every character made pending, the end-of-file mark included
    platform::FilterStep end = platform::FilterStep::end_of_file;
    bool operator==(const Outcome&) const = default;
};

// First the text as text mode reads it, then the sequences taken out of that text.
Outcome model(const std::string& file) {
    const std::size_t stop = std::min(file.find('\x1A'), file.size());
    std::string text;
    for (std::size_t i = 0; i < stop; ++i) {
        const bool cr_before_lf = file[i] == '\r' && i + 1 < stop && file[i + 1] == '\n';
        if (!cr_before_lf) text += file[i];
    }
    Outcome outcome;
    std::size_t i = 0;
    while (i < text.size()) {
        const char byte = text[i];
        if (byte != '\x1B') {
            if (byte != '\0') outcome.sent += byte;
            ++i;
            continue;
        }
        if (i + 1 == text.size() || text[i + 1] != '.') {
            outcome.end = platform::FilterStep::invalid_escape;
            return outcome;
        }
        if (i + 2 == text.size()) break;  // ESC '.' last: the file just ends
        const char letter = text[i + 2];
        if (letter == '@' || letter == 'H' || letter == 'I' || letter == 'M' || letter == 'N') {
            const std::size_t colon = text.find(':', i + 3);
            if (colon == std::string::npos) {
                outcome.end = platform::FilterStep::unended_escape;
                return outcome;
            }
            i = colon + 1;
        } else {
            i += 3;
        }
    }
    outcome.sent += '\x1A';
    return outcome;
}

Outcome filtered(const std::uint8_t* data, std::size_t size) {
    const int descriptor = memfd_create("load-file", 0);
    if (descriptor < 0 || write(descriptor, data, size) != static_cast<ssize_t>(size)) std::abort();
    const std::string path = "/proc/self/fd/" + std::to_string(descriptor);
    auto file = std::make_unique<platform::TextFile>();
    if (!platform::open_text_file(*file, path.c_str())) std::abort();
    close(descriptor);
    platform::HpglFilter filter;
    Outcome outcome;
    // Every fetch reads at least one byte, or meets the end: the input bounds the fetches.
    for (std::size_t fetches = 0; fetches <= size + 1; ++fetches) {
        const platform::LoadItem item = platform::next_load_item(filter, *file);
        if (item.character != 0) outcome.sent += static_cast<char>(item.character);
        if (item.step == platform::FilterStep::send || item.step == platform::FilterStep::nothing) continue;
        outcome.end = item.step;
        platform::close_text_file(*file);
        return outcome;
    }
    std::fprintf(stderr, "the filter did not reach the end in %zu fetches\n", size + 2);
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const Outcome got = filtered(data, size);
    const Outcome expected = model(std::string(reinterpret_cast<const char*>(data), size));
    if (!(got == expected)) {
        std::fprintf(stderr, "sent %zu bytes ending %d, model %zu bytes ending %d\n", got.sent.size(),
                     static_cast<int>(got.end), expected.sent.size(), static_cast<int>(expected.end));
        std::abort();
    }
    return 0;
}
