// vmrsim plot: a load file drawn as a download of it through loader would be drawn, with
// no board and no program: the same filter, the same plot, the same messages.
#pragma once

#include <string>

namespace vmrsim {

// Draws `load_file` into the picture `out`. Says on standard output what the board says
// at the download's end ("download done: N bytes, plot in OUT", or "..., plot not written
// to OUT: REASON"), and on standard error what the plot did not draw. Returns the exit
// code: 0 when the picture is written, else 1; a file that loader would refuse gets
// loader's message on standard error, and so does one that ends its download with Ctrl-X,
// as no picture comes of either.
int plot_file(const std::string& load_file, const std::string& out);

}  // namespace vmrsim
