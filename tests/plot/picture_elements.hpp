// A plot's SVG picture read back as numbers, for any test that checks what a plot drew:
// each stroke, fill and label in drawing order, with its points upright again (y as the
// plotter has it). Include it as "plot/picture_elements.hpp".
#pragma once

#include <cmath>
#include <cstdlib>
#include <sstream>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

namespace plottest {

struct Element {
    enum class Kind { stroke, fill, label } kind = Kind::stroke;
    int pen = 0;  // 1 to 8 by the colour; 0 for a colour no pen has
    std::vector<double> dashes;
    std::vector<std::pair<double, double>> points;  // stroke, fill; label: each character's place
    std::string text;                               // label, as written, entities decoded
    double x = 0, y = 0;                            // label: the first character's place
    double angle = 0;                               // label: degrees, counterclockwise
    double font_size = 0;                           // label
    double width = 0;  // stroke: the pen's width; label: a glyph's width, at 0.6 of the font size
    double slant = 0;                               // label: the tangent of the characters' slant
    bool clipped = false;                           // label: inside a clip path's group
};

// An SVG transform as a matrix: x' = a x + c y + e, y' = b x + d y + f.
struct Transform {
    double a = 1, b = 0, c = 0, d = 1, e = 0, f = 0;
    Transform then(const Transform& inner) const {  // this applied after `inner`
        return {a * inner.a + c * inner.b, b * inner.a + d * inner.b, a * inner.c + c * inner.d,
                b * inner.c + d * inner.d, a * inner.e + c * inner.f + e, b * inner.e + d * inner.f + f};
    }
    std::pair<double, double> of(double x, double y) const { return {a * x + c * y + e, b * x + d * y + f}; }
};

// translate, rotate (about the origin), skewX and scale, in the order written.
inline Transform transform_of(const std::string& text, double& rotation, double& skew) {
    Transform whole;
    rotation = skew = 0;
    std::istringstream in(text);
    std::string name;
    while (std::getline(in, name, '(')) {
        name.erase(0, name.find_first_not_of(' '));
        std::string arguments;
        std::getline(in, arguments, ')');
        std::istringstream numbers(arguments);
        double first = 0, second = 0;
        numbers >> first;
        const bool has_second = static_cast<bool>(numbers >> second);
        Transform step;
        const double radians = first * 3.14159265358979323846 / 180;
        if (name == "translate") {
            step.e = first;
            step.f = second;
        } else if (name == "rotate") {
            step = {std::cos(radians), std::sin(radians), -std::sin(radians), std::cos(radians), 0, 0};
            rotation += first;
        } else if (name == "skewX") {
            step.c = std::tan(radians);
            skew += first;
        } else if (name == "scale") {
            step.a = first;
            step.d = has_second ? second : first;
        }
        whole = whole.then(step);
    }
    return whole;
}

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
    double group_width = 0;
    for (std::size_t at = svg.find('<'); at != std::string::npos; at = svg.find('<', at + 1)) {
        const std::size_t tag_end = svg.find('>', at);
        if (tag_end == std::string::npos) break;
        const std::string tag = svg.substr(at, tag_end - at);
        if (tag.starts_with("<g clip-path=")) clipped = true;
        if (tag == "</g") clipped = false;
        if (tag.starts_with("<g fill=")) group_width = number_attribute(tag, "stroke-width");
        if (tag.starts_with("<path ")) {
            Element element;
            element.kind = attribute(tag, "fill").empty() ? Element::Kind::stroke : Element::Kind::fill;
            element.pen = pen_of_colour(attribute(tag, element.kind == Element::Kind::fill ? "fill" : "stroke"));
            std::istringstream dashes(attribute(tag, "stroke-dasharray"));
            for (double dash = 0; dashes >> dash;) element.dashes.push_back(dash);
            const std::string width = attribute(tag, "stroke-width");
            element.width = width.empty() ? group_width : std::strtod(width.c_str(), nullptr);
            std::istringstream d(attribute(tag, "d"));
            std::string command;
            double x = 0, y = 0;
            while (d >> command >> x >> y) element.points.emplace_back(x, -y);
            elements.push_back(element);
        } else if (tag.starts_with("<text ")) {
            Element element;
            element.kind = Element::Kind::label;
            element.pen = pen_of_colour(attribute(tag, "fill"));
            element.font_size = number_attribute(tag, "font-size");
            double rotation = 0, skew = 0;
            const Transform transform = transform_of(attribute(tag, "transform"), rotation, skew);
            element.angle = -rotation;
            element.slant = std::tan(-skew * 3.14159265358979323846 / 180);
            const auto [unit_x, unit_y] = transform.of(1, 0);
            element.width = std::hypot(unit_x - transform.e, unit_y - transform.f) * 0.6 * element.font_size;
            std::istringstream xs(attribute(tag, "x"));
            const double y = number_attribute(tag, "y");
            for (double x = 0; xs >> x;) {
                const auto [px, py] = transform.of(x, y);
                element.points.emplace_back(px, -py);
            }
            if (!element.points.empty()) std::tie(element.x, element.y) = element.points.front();
            const std::size_t text_end = svg.find("</text>", tag_end);
            element.text = decoded(svg.substr(tag_end + 1, text_end - tag_end - 1));
            element.clipped = clipped;
            elements.push_back(element);
        }
    }
    return elements;
}

}  // namespace plottest
