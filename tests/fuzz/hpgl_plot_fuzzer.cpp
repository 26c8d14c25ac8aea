// What the simulated board draws, for any bytes a download may bring: no crash, no hang,
// and a picture that holds together when its elements are taken piece by piece as vmrsim
// takes them: one element a line, each a stroke of two points or more, a fill of three or
// more, a label whose text is well-formed XML text, or a clip path and the group that
// names it; every point within the plotter's range and inside the viewBox, drawn by one
// of the pens' colours; and the picture closed. The list of what was not drawn is
// "N x AB" items, most frequent first.

#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "plot/hpgl_plot.hpp"

namespace {

[[noreturn]] void fault(const char* what) {
    std::fprintf(stderr, "%s\n", what);
    std::abort();
}

bool in_range(std::int64_t value) { return value >= -8388608 && value <= 8388608; }

struct ViewBox {
    std::int64_t x = 0, y = 0, width = 0, height = 0;
};

void check_colour(std::string_view colour) {
    static constexpr std::string_view colours = " #000000 #d00000 #008000 #c0a000 #0000d0 #c000c0 #00a0a0 #804000 ";
    if (colour.size() != 7 || colours.find(" " + std::string(colour) + " ") == std::string_view::npos)
        fault("an element in no pen's colour");
}

// The points of d="M x y L x y ..." (and " Z" for a fill); returns how many.
std::size_t check_points(std::string_view d, const ViewBox& view, bool closed) {
    if (closed) {
        if (!d.ends_with(" Z")) fault("a fill not closed");
        d.remove_suffix(2);
    }
    const std::string text(d);
    const char* p = text.c_str();
    const char* end = p + text.size();
    std::size_t points = 0;
    while (p < end) {
        std::int64_t x = 0, y = 0;
        int used = 0;
        if (std::sscanf(p, points == 0 ? "M %" SCNd64 " %" SCNd64 "%n" : " L %" SCNd64 " %" SCNd64 "%n", &x, &y,
                        &used) != 2)
            fault("a path that is not M x y L x y ...");
        if (!in_range(x) || !in_range(y)) fault("a point outside the plotter's range");
        if (x < view.x || x > view.x + view.width || y < view.y || y > view.y + view.height)
            fault("a point outside the viewBox");
        p += used;
        ++points;
    }
    return points;
}

std::string_view attribute(std::string_view tag, std::string_view name) {
    const std::size_t at = tag.find(" " + std::string(name) + "=\"");
    if (at == std::string_view::npos) return {};
    const std::size_t begin = at + name.size() + 3;
    const std::size_t end = tag.find('"', begin);
    if (end == std::string_view::npos) fault("an attribute not ended");
    return tag.substr(begin, end - begin);
}

// Label text: printable ASCII, the escapes of the markup, and two-byte UTF-8 of U+0080 to U+00FF.
void check_text(std::string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if (byte == '&') {
            const std::string_view rest = text.substr(i);
            if (!rest.starts_with("&amp;") && !rest.starts_with("&lt;") && !rest.starts_with("&gt;"))
                fault("a bare & in a label");
        } else if (byte == '<' || byte == '>') {
            fault("markup in a label");
        } else if (byte == 0xC2 || byte == 0xC3) {
            if (i + 1 >= text.size() || (static_cast<unsigned char>(text[i + 1]) & 0xC0) != 0x80)
                fault("a label that is not UTF-8");
            ++i;
        } else if (byte < 32 || byte >= 127) {
            fault("a control character in a label");
        }
    }
}

void check_element(std::string_view line, const ViewBox& view) {
    if (line.starts_with("<path stroke=\"")) {
        check_colour(attribute(line, "stroke"));
        if (!line.ends_with("\"/>")) fault("a stroke not ended");
        if (check_points(attribute(line, "d"), view, false) < 2) fault("a stroke of fewer than two points");
    } else if (line.starts_with("<path fill=\"")) {
        check_colour(attribute(line, "fill"));
        if (!line.ends_with("\"/>")) fault("a fill not ended");
        if (check_points(attribute(line, "d"), view, true) < 3) fault("a fill of fewer than three points");
    } else if (line.starts_with("<clipPath id=\"window")) {
        if (!line.ends_with("\"/></clipPath>")) fault("a clip path not ended");
    } else {
        std::string_view text_element = line;
        if (line.starts_with("<g clip-path=\"url(#window")) {
            if (!line.ends_with("</text></g>")) fault("a clip path's group not ended");
            text_element = line.substr(line.find('>') + 1);
            text_element.remove_suffix(4);
        }
        if (!text_element.starts_with("<text fill=\"") || !text_element.ends_with("</text>"))
            fault("text between the elements");
        check_colour(attribute(text_element, "fill"));
        const std::size_t open_end = text_element.find('>');
        check_text(text_element.substr(open_end + 1, text_element.size() - open_end - 1 - 7));
    }
}

void check_not_drawn(const std::string& list) {
    unsigned long long before = ~0ULL;
    for (std::size_t at = 0; at < list.size();) {
        char* end = nullptr;
        const unsigned long long count = std::strtoull(list.c_str() + at, &end, 10);
        const std::size_t name_at = static_cast<std::size_t>(end - list.c_str()) + 3;
        if (count == 0 || count > before || list.compare(name_at - 3, 3, " x ") != 0 || name_at + 2 > list.size() ||
            list[name_at] < 'A' || list[name_at] > 'Z' || list[name_at + 1] < 'A' || list[name_at + 1] > 'Z')
            fault("a list of what was not drawn that is not N x AB, most first");
        before = count;
        at = name_at + 2;
        if (at < list.size()) {
            if (list.compare(at, 2, ", ") != 0) fault("items of what was not drawn not parted by ', '");
            at += 2;
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    vmrplot::HpglPlot plot;
    std::string drawn;
    for (std::size_t i = 0; i < size; ++i) {
        plot.take(data[i]);
        if (data[i] % 3 == 0) {  // taken now and then, as after a step
            drawn += plot.drawn();
            plot.clear_drawn();
        }
    }
    plot.finish();
    drawn += plot.drawn();
    const std::string head = plot.svg_head();
    const std::string svg = head + drawn + plot.svg_tail();

    ViewBox view;
    const std::size_t view_at = head.find("viewBox=\"");
    if (view_at == std::string::npos || std::sscanf(head.c_str() + view_at,
                                                    "viewBox=\"%" SCNd64 " %" SCNd64 " %" SCNd64 " %" SCNd64, &view.x,
                                                    &view.y, &view.width, &view.height) != 4)
        fault("the picture has no viewBox");

    const std::size_t body_end = svg.size() - std::strlen("</g>\n</svg>\n");
    if (svg.size() < head.size() + 12 || svg.compare(body_end, std::string::npos, "</g>\n</svg>\n") != 0)
        fault("the picture is not closed");
    for (std::size_t at = head.size(); at < body_end;) {
        const std::size_t end = svg.find('\n', at);
        if (end == std::string::npos || end > body_end) fault("an element not ended");
        check_element(std::string_view(svg).substr(at, end - at), view);
        at = end + 1;
    }
    check_not_drawn(plot.not_drawn());
    return 0;
}
