#include "platform/hpgl_filter.hpp"

#include <algorithm>
#include <cstdio>

namespace platform {
namespace {

constexpr std::uint8_t escape = 27;
constexpr std::uint8_t sequence_dot = '.';
constexpr std::uint8_t parameters_end = ':';

bool is_parameter_letter(std::uint8_t letter) {
    return letter == '@' || letter == 'H' || letter == 'I' || letter == 'M' || letter == 'N';
}

void keep(HpglFilter& filter, std::uint8_t byte) {
    if (filter.sequence_length < sequence_kept)
        filter.sequence[filter.sequence_length++] = byte;
    else
        filter.sequence_cut = true;
}

}  // namespace

FilterStep filter_byte(HpglFilter& filter, std::uint8_t byte) {
    if (filter.place != FilterPlace::item_start) keep(filter, byte);
    switch (filter.place) {
    case FilterPlace::item_start:
        if (byte == escape) {
            filter.place = FilterPlace::after_escape;
            filter.sequence_length = 0;
            filter.sequence_cut = false;
            keep(filter, byte);
            return FilterStep::read_on;
        }
        return byte == 0 ? FilterStep::nothing : FilterStep::send;
    case FilterPlace::after_escape:
        if (byte != sequence_dot) {
            filter.place = FilterPlace::item_start;
            return FilterStep::invalid_escape;
        }
        filter.place = FilterPlace::sequence_letter;
        return FilterStep::read_on;
    case FilterPlace::sequence_letter:
        if (is_parameter_letter(byte)) {
            filter.place = FilterPlace::parameters;
            return FilterStep::read_on;
        }
        filter.place = FilterPlace::item_start;
        return FilterStep::nothing;
    case FilterPlace::parameters:
        if (byte != parameters_end) return FilterStep::read_on;
        filter.place = FilterPlace::item_start;
        return FilterStep::nothing;
    }
    return FilterStep::nothing;
}

FilterStep filter_end(HpglFilter& filter) {
    const FilterPlace place = filter.place;
    filter.place = FilterPlace::item_start;
    switch (place) {
    case FilterPlace::item_start: return FilterStep::end_of_file;
    case FilterPlace::after_escape: return FilterStep::invalid_escape;
    case FilterPlace::sequence_letter: return FilterStep::nothing;
    case FilterPlace::parameters: return FilterStep::unended_escape;
    }
    return FilterStep::end_of_file;
}

LoadItem next_load_item(HpglFilter& filter, platform::TextFile& file) {
    for (;;) {
        const long long at = text_position(file);
        const int byte = platform::read_text_byte(file);
        if (byte == platform::text_end) {
            const FilterStep step = filter_end(filter);
            return {step, step == FilterStep::end_of_file ? end_of_file_mark : std::uint8_t{0}};
        }
        const auto value = static_cast<std::uint8_t>(byte);
        const bool begins = filter.place == FilterPlace::item_start;
        const FilterStep step = filter_byte(filter, value);
        if (begins && filter.place == FilterPlace::after_escape) filter.sequence_at = at;
        if (step == FilterStep::read_on) continue;
        return {step, step == FilterStep::send ? value : std::uint8_t{0}};
    }
}

const char* filter_error_message(FilterStep step) {
    return step == FilterStep::unended_escape ? "ERROR: escape sequence has no end" : "ERROR: invalid escape sequence";
}

std::size_t describe_failed_sequence(HpglFilter& filter, FilterStep step, TextFile& file, char* text,
                                     std::size_t capacity) {
    if (capacity == 0) return 0;
    if (step == FilterStep::invalid_escape) {
        // One byte past the kept ones tells whether the shown bytes are cut.
        while (!filter.sequence_cut) {
            const int byte = read_text_byte(file);
            if (byte == text_end) break;
            keep(filter, static_cast<std::uint8_t>(byte));
        }
    }
    std::size_t length = 0;
    const auto put = [&](const char* piece) {
        const int written = std::snprintf(text + length, capacity - length, "%s", piece);
        if (written > 0) length += std::min(static_cast<std::size_t>(written), capacity - 1 - length);
    };
    char piece[32];
    std::snprintf(piece, sizeof piece, "at byte %lld: \"", filter.sequence_at + 1);
    put(piece);
    for (std::uint8_t i = 0; i < filter.sequence_length; ++i) {
        const std::uint8_t byte = filter.sequence[i];
        if (byte == escape)
            std::snprintf(piece, sizeof piece, "ESC");
        else if (byte >= '!' && byte <= '~' && byte != '"')
            std::snprintf(piece, sizeof piece, "%c", byte);
        else
            std::snprintf(piece, sizeof piece, "<%02X>", byte);
        put(piece);
    }
    put(filter.sequence_cut ? "\"..." : "\"");
    return length;
}

}  // namespace platform
