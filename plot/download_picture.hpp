// A download's picture as the simulated board draws it, byte by byte in the order the
// board takes them, whether the picture goes to a file as it is drawn (vmrsim plot) or is
// held whole in memory (the gateway's preview): both write the same bytes for the same
// download.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "plot/hpgl_plot.hpp"

namespace vmrplot {

inline constexpr std::uint8_t download_end_mark = 26;  // Ctrl-Z: the download is whole
inline constexpr std::uint8_t download_abort = 24;     // Ctrl-X: the board ends it, and draws nothing of it

// Why a download with Ctrl-X in it has no picture.
inline constexpr const char* download_abort_message = "Ctrl-X (byte 24) ends the download, and no picture comes of it";

enum class DownloadStep : std::uint8_t { drawn, ended, aborted };

// One byte of the download: the end mark ends it (the plot finishes what is open),
// Ctrl-X aborts it (no picture comes of it), any other byte is the plot's.
DownloadStep take_download_byte(HpglPlot& plot, std::uint8_t byte);

// The picture whole: the plot's head, everything it drew (`drawn`, gathered from drawn()
// as it came), and its tail.
std::string whole_picture(const HpglPlot& plot, std::string_view drawn);

// The line that names what a picture did not draw, "not drawn: 3 x PE, 1 x FT"; empty
// when everything was drawn.
std::string not_drawn_line(const HpglPlot& plot);

}  // namespace vmrplot
