#include "platform/hpgl_filter.hpp"

namespace platform {
namespace {

constexpr std::uint8_t escape = 27;
constexpr std::uint8_t sequence_dot = '.';
constexpr std::uint8_t parameters_end = ':';

bool is_parameter_letter(std::uint8_t letter) {
    return letter == '@' || letter == 'H' || letter == 'I' || letter == 'M' || letter == 'N';
}

}  // namespace

FilterStep filter_byte(HpglFilter& filter, std::uint8_t byte) {
    switch (filter.place) {
    case FilterPlace::item_start:
        if (byte == escape) {
            filter.place = FilterPlace::after_escape;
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
        const int byte = platform::read_text_byte(file);
        if (byte == platform::text_end) {
            const FilterStep step = filter_end(filter);
            return {step, step == FilterStep::end_of_file ? end_of_file_mark : std::uint8_t{0}};
        }
        const auto value = static_cast<std::uint8_t>(byte);
        const FilterStep step = filter_byte(filter, value);
        if (step == FilterStep::read_on) continue;
        return {step, step == FilterStep::send ? value : std::uint8_t{0}};
    }
}

const char* filter_error_message(FilterStep step) {
    return step == FilterStep::unended_escape ? "ERROR: escape sequence has no end" : "ERROR: invalid escape sequence";
}

}  // namespace platform
