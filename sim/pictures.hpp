// The pictures of the downloads: where each board's go, and how they reach their files
// while the board's step writes none.
#pragma once

#include <cstdio>
#include <string>

#include "sim/board.hpp"

namespace vmrsim {

// Board n's plot goes to `path` itself when only one board plays, else to `path` with
// "-bN" before its extension.
std::string plot_path_for(const std::string& path, int board, bool several);

// A picture's text waits in an unnamed scratch file while its download goes, so that
// vmrsim's memory does not grow with the download. keep_drawn moves what the plot drew
// there (opening the file at the first text) and empties drawn(); on a failure `trouble`
// says why, and the picture will not be written.
void keep_drawn(HpglPlot& plot, const std::string& picture_path, std::FILE*& scratch, std::string& trouble);

// Writes the picture to `path`: the plot's head, the text kept in `scratch` (none if it is
// null) and its tail, as an output file of vmrsim (sim/output_file). False with the reason:
// `trouble`, if keeping the text failed, or that of the call that failed.
bool write_picture(const std::string& path, const HpglPlot& plot, std::FILE* scratch, const std::string& trouble,
                   std::string& reason);

// What a picture did not draw, if anything, as one line on standard error and as a
// comment in the transcript (if there is one): "vmrsim: plot FILE: not drawn: 3 x PE".
void say_not_drawn(const std::string& picture_path, const HpglPlot& plot, Transcript* transcript);

// Called after each step of the board: the strokes it drew go to the picture's scratch
// file, and an ended picture is written from there to its file.
void keep_picture(Board& board);

}  // namespace vmrsim
