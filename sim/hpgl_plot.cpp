#include "hpgl_plot.hpp"

namespace vmrsim {

void HpglPlot::take(std::uint8_t) {}

void HpglPlot::finish() {}

std::string HpglPlot::svg() const {
    return "<svg xmlns=\"http://www.w3.org/2000/svg\"/>\n";
}

}  // namespace vmrsim
