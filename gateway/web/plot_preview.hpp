// A plot file as loader and the simulated board take it: loader's filter refuses a file
// whose device-control sequences are not whole, and the bytes it would send are drawn as
// vmrsim plot draws them, into the same SVG bytes.
#pragma once

#include <string>
#include <string_view>

namespace vmrgw::web {

struct PlotPreview {
    bool drawn = false;     // else `message` says why there is no picture
    std::string message;    // loader's refusal, or why no picture comes of the file
    std::string svg;
    std::string not_drawn;  // "not drawn: 3 x PE"; empty when everything was drawn
};

PlotPreview preview_plot(std::string_view file);

// Loader's refusal of a file it would download, as it words it; empty when it would
// send the file.
std::string load_file_refusal(std::string_view file);

}  // namespace vmrgw::web
