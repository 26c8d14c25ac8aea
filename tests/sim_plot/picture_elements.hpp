// A plot's SVG picture read back as numbers, for any test that checks what a plot drew:
// each stroke, fill and label in drawing order, with its points upright again (y as the
// plotter has it). Include it as "sim_plot/picture_elements.hpp".
#pragma once

#include <cmath>
#include <cstdlib>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace plottest {

struct Element {
    enum class Kind { stroke, fill, label } kind = Kind::stroke;
    int pen = 0;  // 1 to 8 by the colour; 0 for a colour no pen has
    std::vector<double> dashes;
    std::vector<std::pair<double, double>> points;  // stroke, fill
    std::string text;                               // label, as written, entities decoded
    double x = 0, y = 0;                            // label
    double angle = 0;                               // label: degrees, counterclockwise
    double font_size = 0, text_length = 0;          // label
    bool clipped = false;                           // label: inside a clip path's group
};

inline int pen_of_colour(const std::string& colour) {
    static const char* const colours[] = {"#000000", "#d00000", "#008000", "#c0a000",
                                          "#0000d0", "#c000c0", "#00a0a0", "#804000"};
    for (int i = 0; i < 8; ++i)
        if (colour == colours[i]) return i + 1;
    return 0;
}

// The value of `name="..."` in the tag text, or "" if the tag has none.
inline std::string attribute(const std::string& tag, const std::string& name) {
    const std::size_t at = tag.find(" " + name + "=\"");
    if (at == std::string::npos) return "";
    const std::size_t begin = at + name.size() + 3;
    return tag.substr(begin, tag.find('"', begin) - begin);
}

inline double number_attribute(const std::string& tag, const std::string& name) {
    return std::strtod(attribute(tag, name).c_str(), nullptr);
}

inline std::string decoded(std::string text) {
    const std::pair<const char*, const char*> entities[] = {{"&lt;", "<"}, {"&gt;", ">"}, {"&amp;", "&"}};
    for (const auto& [entity, character] : entities)
        for (std::size_t at = text.find(entity); at != std::string::npos; at = text.find(entity, at + 1))
            text.replace(at, std::string(entity).size(), character);
    return text;
}

inline std::vector<Element> picture_elements(const std::string& svg) {
    std::vector<Element> elements;
    bool clipped = false;
    for (std::size_t at = svg.find('<'); at != std::string::npos; at = svg.find('<', at + 1)) {
        const std::size_t tag_end = svg.find('>', at);
        if (tag_end == std::string::npos) break;
        const std::string tag = svg.substr(at, tag_end - at);
        if (tag.starts_with("<g clip-path=")) clipped = true;
        if (tag == "</g") clipped = false;
        if (tag.starts_with("<path ")) {
            Element element;
            element.kind = attribute(tag, "fill").empty() ? Element::Kind::stroke : Element::Kind::fill;
            element.pen = pen_of_colour(attribute(tag, element.kind == Element::Kind::fill ? "fill" : "stroke"));
            std::istringstream dashes(attribute(tag, "stroke-dasharray"));
            for (double dash = 0; dashes >> dash;) element.dashes.push_back(dash);
            std::istringstream d(attribute(tag, "d"));
            std::string command;
            double x = 0, y = 0;
            while (d >> command >> x >> y) element.points.emplace_back(x, -y);
            elements.push_back(element);
        } else if (tag.starts_with("<text ")) {
            Element element;
            element.kind = Element::Kind::label;
            element.pen = pen_of_colour(attribute(tag, "fill"));
            element.x = number_attribute(tag, "x");
            element.y = -number_attribute(tag, "y");
            element.font_size = number_attribute(tag, "font-size");
            element.text_length = number_attribute(tag, "textLength");
            const std::string transform = attribute(tag, "transform");
            if (transform.starts_with("rotate(")) element.angle = -std::strtod(transform.c_str() + 7, nullptr);
            const std::size_t text_end = svg.find("</text>", tag_end);
            element.text = decoded(svg.substr(tag_end + 1, text_end - tag_end - 1));
            element.clipped = clipped;
            elements.push_back(element);
        }
    }
    return elements;
}

}  // namespace plottest
