/*
 * Passes a download's bytes to the plot, telling the caller when to stop, and joins the pieces
 * into one SVG text.
 */
#include "plot/download_picture.hpp"

namespace vmrplot {

DownloadStep take_download_byte(HpglPlot& plot, std::uint8_t byte) {
    if (byte == download_abort) return DownloadStep::aborted;
    plot.take(byte);
    return byte == download_end_mark ? DownloadStep::ended : DownloadStep::drawn;
}

std::string whole_picture(const HpglPlot& plot, std::string_view drawn) {
    // The head holds the extent, so it is right only after the download's last byte.
    std::string picture = plot.svg_head();
    picture += drawn;
    picture += plot.svg_tail();
    return picture;
}

std::string not_drawn_line(const HpglPlot& plot) {
    const std::string not_drawn = plot.not_drawn();
    return not_drawn.empty() ? not_drawn : "not drawn: " + not_drawn;
}

}  // namespace vmrplot
