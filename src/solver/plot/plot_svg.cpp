// plot_svg.cpp — the SVG surface: each drawing call becomes one element, classes and data values
// kept as attributes, text escaped for XML.
#include "solver/plot/plot_svg.h"

#include <cstdio>
#include <string>
#include <vector>

namespace {

// Text (made safe by clean_text) as XML character data or attribute value.
std::string xml_escaped(const std::string& text) {
  // Works byte by byte. The five replaced characters are ASCII, so the bytes of a multi-byte UTF-8
  // character pass through unchanged. Both quote characters are replaced, which lets the result
  // stand inside an attribute as well as between tags: a<b becomes a&lt;b.
  std::string out;
  for (const char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&apos;";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

std::string hex_colour(Rgb c) {
  // Room for "#", six digits and the terminating null, which is enough while each component is at
  // most 255.
  char buffer[8];
  std::snprintf(buffer, sizeof buffer, "#%02X%02X%02X", c.r, c.g, c.b);
  const std::string text(buffer);
  // Only black and white get the short form. The comparison relies on the upper-case digits that
  // %02X prints.
  if (text == "#000000")
    return "#000";
  if (text == "#FFFFFF")
    return "#fff";
  return text;
}

// The leading space lets calls be joined straight after an element name or one another. The value
// goes in as it is, so text that may hold quotes or markup must pass through xml_escaped first.
std::string attribute(const char* name, const std::string& value) {
  return std::string(" ") + name + "=\"" + value + "\"";
}

std::string tag_attributes(const Tag& tag) {
  std::string out;
  if (!tag.cls.empty())
    out += attribute("class", tag.cls);
  // Each data pair becomes a data-NAME attribute, in the order the tag holds them; only the value
  // is escaped, so the name must already be fit for an attribute name.
  for (const auto& [name, value] : tag.data)
    out += " data-" + name + "=\"" + xml_escaped(value) + "\"";
  return out;
}

// Attributes equal to the SVG defaults (width 1, solid line) are left out, which keeps the
// document small without changing the drawing.
std::string stroke_attributes(const Stroke& s) {
  std::string out = attribute("stroke", hex_colour(s.colour));
  if (s.width != 1.0)
    out += attribute("stroke-width", format_coordinate(s.width));
  if (s.round)
    out += " stroke-linejoin=\"round\" stroke-linecap=\"round\"";
  if (!s.dashes.empty()) {
    std::string d;
    // Lengths are separated by single spaces, with none before the first, so dashes of 4 and 2
    // give "4 2".
    for (const double v : s.dashes)
      d += (d.empty() ? "" : " ") + format_coordinate(v);
    out += attribute("stroke-dasharray", d);
  }
  return out;
}

std::string fill_attributes(const Fill& f) {
  std::string out = attribute("fill", hex_colour(f.colour));
  if (f.opacity != 1.0)
    out += attribute("fill-opacity", format_real(f.opacity, 3));
  return out;
}

std::string point_text(Point p) {
  return format_coordinate(p.x) + " " + format_coordinate(p.y);
}

// Every call appends to out, so the order of calls is the painting order: later elements cover
// earlier ones. Each begin_group needs its end_group, or the document is not well-formed XML.
class SvgCanvas final : public Canvas {
 public:
  std::string out;

  void begin_group(const Tag& tag) override { out += "<g" + tag_attributes(tag) + ">\n"; }
  void end_group() override { out += "</g>\n"; }
  void line(Point a, Point b, const Stroke& stroke, const Tag& tag) override {
    out += "<line" + tag_attributes(tag) + attribute("x1", format_coordinate(a.x)) +
           attribute("y1", format_coordinate(a.y)) + attribute("x2", format_coordinate(b.x)) +
           attribute("y2", format_coordinate(b.y)) + stroke_attributes(stroke) + "/>\n";
  }
  // All pieces share one path element. Each piece starts with its own M, which lifts the pen, so
  // gaps between pieces stay open: a piece of two points and then a lone one give "M.. L.. M.. Z".
  // An empty piece adds nothing.
  void polylines(const std::vector<std::vector<Point>>& pieces, const Stroke& stroke,
                 const Tag& tag) override {
    std::string d;
    for (const auto& piece : pieces) {
      for (std::size_t i = 0; i < piece.size(); ++i)
        d += (i == 0 ? (d.empty() ? "M" : " M") : " L") + point_text(piece[i]);
      // A lone point shows as a dot: a closed zero-length path with round caps.
      if (piece.size() == 1)
        d += " Z";
    }
    out += "<path" + tag_attributes(tag) + " fill=\"none\"" + stroke_attributes(stroke) +
           attribute("d", d) + "/>\n";
  }
  // The closing Z joins the last corner to the first, so callers need not repeat the first corner.
  void polygon(const std::vector<Point>& corners, const Fill& fill, const Tag& tag) override {
    std::string d;
    for (std::size_t i = 0; i < corners.size(); ++i)
      d += (i == 0 ? "M" : " L") + point_text(corners[i]);
    out +=
        "<path" + tag_attributes(tag) + fill_attributes(fill) + attribute("d", d + " Z") + "/>\n";
  }
  // A null fill must be written out as "none", because SVG fills shapes with black by default. A
  // null stroke needs no attribute, since the default is no stroke.
  void rect(double x, double y, double width, double height, const Fill* fill, const Stroke* stroke,
            const Tag& tag) override {
    out += "<rect" + tag_attributes(tag) + attribute("x", format_coordinate(x)) +
           attribute("y", format_coordinate(y)) + attribute("width", format_coordinate(width)) +
           attribute("height", format_coordinate(height)) +
           (fill != nullptr ? fill_attributes(*fill) : std::string(" fill=\"none\"")) +
           (stroke != nullptr ? stroke_attributes(*stroke) : std::string()) + "/>\n";
  }
  // Fill and edge are set once on the group and inherited by the circles, so many points cost only
  // a centre and a radius each.
  void discs(const std::vector<Point>& centres, double radius, const Fill& fill, const Stroke& edge,
             const Tag& tag) override {
    std::string body;
    const std::string r = attribute("r", format_coordinate(radius));
    for (const Point& c : centres)
      body += "<circle" + attribute("cx", format_coordinate(c.x)) +
              attribute("cy", format_coordinate(c.y)) + r + "/>";
    out += "<g" + tag_attributes(tag) + fill_attributes(fill) + stroke_attributes(edge) + ">" +
           body + "</g>\n";
  }
  void text(Point at, const std::string& text, const std::string& superscript,
            const TextStyle& style, const Tag& tag) override {
    std::string a = tag_attributes(tag) + attribute("x", format_coordinate(at.x)) +
                    attribute("y", format_coordinate(at.y));
    if (style.anchor == TextAnchor::kMiddle)
      a += " text-anchor=\"middle\"";
    else if (style.anchor == TextAnchor::kEnd)
      a += " text-anchor=\"end\"";
    // The root element written by render_svg sets kFontSize, so only another size has to be
    // stated. Black is likewise left out below as the default fill.
    if (style.size != kFontSize)
      a += attribute("font-size", format_coordinate(style.size));
    if (style.bold)
      a += " font-weight=\"bold\"";
    if (style.colour.r != 0 || style.colour.g != 0 || style.colour.b != 0)
      a += attribute("fill", hex_colour(style.colour));
    // The rotation is about the text's own anchor point; without the centre, SVG would turn it
    // about the origin and move it elsewhere.
    if (style.rotation != 0.0)
      a += attribute("transform",
                     "rotate(" + format_coordinate(style.rotation) + " " + point_text(at) + ")");
    std::string body = xml_escaped(text);
    // SVG's y axis points down, so the negative dy raises the superscript. Being inside the same
    // text element, it follows the text directly and is counted in the anchoring.
    if (!superscript.empty())
      body += "<tspan dy=\"-5\" font-size=\"" + format_coordinate(kSuperscriptSize) + "\">" +
              xml_escaped(superscript) + "</tspan>";
    out += "<text" + a + ">" + body + "</text>\n";
  }
};

}  // namespace

std::string render_svg(const PlotFigure& figure) {
  // The layout comes first because the root element needs the size, and the same geometry is then
  // handed to draw_figure. The viewBox equals the width and height, so drawing coordinates are
  // used unscaled.
  const FigureGeometry g = layout_figure(figure);
  SvgCanvas svg;
  svg.out += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  svg.out += "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" + format_coordinate(g.width) +
             "\" height=\"" + format_coordinate(g.height) + "\" viewBox=\"0 0 " +
             format_coordinate(g.width) + " " + format_coordinate(g.height) +
             "\" font-family=\"sans-serif\" font-size=\"" + format_coordinate(kFontSize) + "\">\n";
  svg.out += "<title>" + xml_escaped(clean_text(figure.title)) + "</title>\n";
  if (!figure.description.empty())
    svg.out += "<desc>" + xml_escaped(clean_text(figure.description)) + "</desc>\n";
  draw_figure(figure, g, &svg);
  svg.out += "</svg>\n";
  return svg.out;
}
