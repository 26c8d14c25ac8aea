// The pictures of the downloads: where each board's go, and how they reach their files
// while the board's step writes none.
#pragma once

#include <string>

#include "sim/board.hpp"

namespace vmrsim {

// Board n's plot goes to `path` itself when only one board plays, else to `path` with
// "-bN" before its extension.
std::string plot_path_for(const std::string& path, int board, bool several);

// What a picture did not draw, if anything, as one line on standard error and as a
// comment in the transcript (if there is one): "vmrsim: plot FILE: not drawn: 3 x PE".
void say_not_drawn(const std::string& picture_path, const HpglPlot& plot, Transcript* transcript);

// Called after each step of the board: the strokes it drew go to the picture's scratch
// file, and an ended picture is written from there to its file.
void keep_picture(Board& board);

}  // namespace vmrsim
