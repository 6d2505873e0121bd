#!/usr/bin/env python3
"""svg_check.py — reads a picture tarvo drew and checks it against the mathematics of the case.

  svg_check.py decay FILE.svg SCALE K T_END LEFT_OUT ORDER
      A --> B with rate constant K from A = 1, B = 0: the curves must follow A = exp(-K t) and
      B = 1 - A from the start to T_END, LEFT_OUT points must be reported as left out, and the
      curves come in ORDER (names separated by commas).
  svg_check.py fit FILE.svg OBSERVATIONS RESULTS
      the fit plot: every observation as a marker where its value lies, every weighted residual
      (model from the RESULTS grid, which holds every observation time) where it lies.
  svg_check.py profiles FILE.svg REPORT.json
      the picture of a fit's profiles: one panel per constant of the JSON report, a log x axis
      that the shown profile fills, one y axis for all panels; every profile point up to three
      times the threshold's rise over the minimum on the curve, nothing of the curve above that
      level; the threshold line, the fitted value at the minimum and the interval's ends.

Every check parses the file with a strict XML parser and tests that it is self-contained.
Prints OK, or the first problem found, and exits 0 either way (the caller compares the text).
"""
import json
import math
import re
import sys
import xml.etree.ElementTree as ET

NS = "{http://www.w3.org/2000/svg}"
PIXEL_TOLERANCE = 0.1  # coordinates are written to 0.01; the rest is integration error


class Problem(Exception):
    pass


def expect(condition, message):
    if not condition:
        raise Problem(message)


def load(path):
    try:
        root = ET.parse(path).getroot()
    except ET.ParseError as error:
        raise Problem("not well-formed XML: %s" % error)
    expect(root.tag == NS + "svg", "root element is %s" % root.tag)
    for element in root.iter():
        tag = element.tag.replace(NS, "")
        expect(element.tag.startswith(NS), "element outside the SVG namespace: %s" % element.tag)
        expect(tag not in ("script", "image", "foreignObject", "use", "style"),
               "element %s makes the picture depend on more than itself" % tag)
        for name, value in element.attrib.items():
            expect(not name.endswith("href"), "reference %s=%s" % (name, value))
            expect(not name.startswith("on"), "event handler %s" % name)
            expect("url(" not in value, "reference %s" % value)
    return root


class Axis:
    """Maps pixel positions back to data values from the ticks' values and positions; low and
    high are the data values at the frame's ends."""

    def __init__(self, ticks, log, low, high):
        expect(len(ticks) >= 2, "fewer than two ticks")
        self.ticks = sorted(ticks)
        self.log = log
        self.low = low
        self.high = high
        expect(low <= self.ticks[0][0] and self.ticks[-1][0] <= high,
               "ticks %r outside the axis %g..%g" % (self.ticks, low, high))
        values = [v for v, _ in self.ticks]
        # Within a fraction of a decade a log axis has the ticks of a linear one.
        if log and math.log10(high / low) < 1:
            self.check_linear_ticks(values)
        elif log:
            decades = all(abs(v / 10 ** round(math.log10(v)) - 1) < 1e-9 for v in values)
            if decades:
                exponents = [round(math.log10(v)) for v in values]
                expect(exponents == list(range(exponents[0], exponents[-1] + 1)),
                       "log ticks skip decades: %r" % exponents)
            else:
                for v in values:
                    mantissa = v / 10 ** math.floor(math.log10(v) + 1e-12)
                    expect(any(abs(mantissa - m) < 1e-9 for m in (1, 2, 5)),
                           "log tick %r is not 1, 2 or 5 times a power of ten" % v)
        else:
            self.check_linear_ticks(values)

    @staticmethod
    def check_linear_ticks(values):
        steps = [b - a for a, b in zip(values, values[1:])]
        step = steps[0]
        expect(all(abs(s - step) <= 1e-9 * abs(step) for s in steps), "uneven ticks")
        leading = step / 10 ** math.floor(math.log10(step) + 1e-12)
        expect(any(abs(leading - m) < 1e-9 for m in (1, 2, 5)),
               "tick step %r is not 1, 2 or 5 times a power of ten" % step)
        for v in values:
            expect(abs(v / step - round(v / step)) < 1e-6, "tick %r off the step" % v)

    def u(self, v):
        return math.log10(v) if self.log else v

    def pixel(self, v):
        (v0, p0), (v1, p1) = self.ticks[0], self.ticks[-1]
        return p0 + (self.u(v) - self.u(v0)) / (self.u(v1) - self.u(v0)) * (p1 - p0)

    def covers(self, low, high):
        return self.low <= low and self.high >= high

    def fills(self, low, high, margin=0.03):
        """The axis covers [low, high] and reaches at most margin of its span beyond it."""
        span = self.high - self.low
        return self.covers(low, high) and low - self.low <= margin * span + 1e-12 and \
            self.high - high <= margin * span + 1e-12

    def holds_pixel(self, p):
        a, b = self.pixel(self.low), self.pixel(self.high)
        return min(a, b) - 0.51 <= p <= max(a, b) + 0.51


def panels(root, scale):
    log_x = scale in ("logx", "loglog")
    log_y = scale in ("logy", "loglog")
    out = []
    for index, g in enumerate(e for e in root.iter(NS + "g") if e.get("class") == "panel"):
        ticks = {"x": [], "y": []}
        for t in g.iter(NS + "g"):
            if t.get("class") == "tick":
                ticks[t.get("data-axis")].append((float(t.get("data-value")),
                                                  float(t.get("data-position"))))
        # The residual panel below the first is always linear in y.
        out.append((g, Axis(ticks["x"], log_x, float(g.get("data-x-low")),
                            float(g.get("data-x-high"))),
                    Axis(ticks["y"], log_y and index == 0, float(g.get("data-y-low")),
                         float(g.get("data-y-high")))))
    return out


def path_points(path):
    numbers = re.findall(r"[ML]\s*(-?[0-9.]+)\s+(-?[0-9.]+)", path.get("d"))
    return [(float(x), float(y)) for x, y in numbers]


def series_of(panel):
    return [p for p in panel.iter(NS + "path") if p.get("class") == "series"]


def markers_of(panel):
    out = {}
    for g in panel.iter(NS + "g"):
        if g.get("class") == "markers":
            out[g.get("data-name")] = [(float(c.get("cx")), float(c.get("cy")))
                                       for c in g.iter(NS + "circle")]
    return out


def recorded_times(root):
    desc = root.find(NS + "desc")
    expect(desc is not None, "no description of the recorded curves")
    found = re.search(r"(\d+) times recorded", desc.text)
    expect(found, "description without the count: %s" % desc.text)
    return int(found.group(1))


def notes(root):
    return [t.text or "" for t in root.iter(NS + "text") if t.get("class") == "note"]


def check_curve(points, xaxis, yaxis, expected, name):
    for px, py in points:
        expect(xaxis.holds_pixel(px) and yaxis.holds_pixel(py),
               "%s point (%s, %s) outside the ticks" % (name, px, py))
    # Each point's time comes from its x pixel, rounded to a hundredth: the y pixel must lie
    # where the closed form puts the times within that rounding, give or take the tolerance.
    (v0, p0), (v1, p1) = xaxis.ticks[0], xaxis.ticks[-1]
    scale = (xaxis.u(v1) - xaxis.u(v0)) / (p1 - p0)
    for px, py in points:
        ends = []
        for offset in (-0.005, 0.005):
            u = xaxis.u(v0) + (px + offset - p0) * scale
            t = 10 ** u if xaxis.log else u
            value = expected(t)
            ends.append(math.inf if yaxis.log and value <= 0 else yaxis.pixel(value))
        expect(min(ends) - PIXEL_TOLERANCE <= py <= max(ends) + PIXEL_TOLERANCE,
               "%s at x=%s drawn at y=%s, expected %.3f to %.3f" %
               (name, px, py, min(ends), max(ends)))


def check_decay(path, scale, k, t_end, left_out, order):
    root = load(path)
    (panel, xaxis, yaxis), = panels(root, scale)
    paths = series_of(panel)
    expect([p.get("data-name") for p in paths] == order,
           "paths %r, expected %r" % ([p.get("data-name") for p in paths], order))
    legend = [t.text for g in root.iter(NS + "g") if g.get("class") == "legend-entry"
              for t in g.iter(NS + "text")]
    expect(legend == order, "legend %r, expected %r" % (legend, order))
    recorded = recorded_times(root)
    shown = 0
    for p in paths:
        points = path_points(p)
        expect(len(points) == int(p.get("data-points")),
               "%s: %d points, data-points %s" % (p.get("data-name"), len(points),
                                                 p.get("data-points")))
        shown += len(points)
        name = p.get("data-name")
        fn = (lambda t: math.exp(-k * t)) if name == "A" else (lambda t: -math.expm1(-k * t))
        check_curve(points, xaxis, yaxis, fn, name)
    # On a log time axis the curves are cut where the axis starts (where they begin to change).
    if xaxis.log:
        expect(shown <= len(paths) * recorded - left_out,
               "%d points drawn of %d x %d recorded with %d left out" %
               (shown, len(paths), recorded, left_out))
    else:
        expect(shown == len(paths) * recorded - left_out,
               "%d points drawn of %d x %d recorded with %d left out" %
               (shown, len(paths), recorded, left_out))
    # The data fill the frame: the time span, and 0..1 on a linear concentration axis.
    expect(xaxis.covers(t_end, t_end) and (xaxis.log or xaxis.fills(0.0, t_end)),
           "time axis %g..%g does not fill 0..%g" % (xaxis.low, xaxis.high, t_end))
    if not yaxis.log:
        expect(yaxis.fills(0.0, 1.0), "concentration axis %g..%g does not fill 0..1" %
               (yaxis.low, yaxis.high))
    said = " ".join(notes(root))
    if left_out:
        expect("%d point%s with a value of zero or below left out" %
               (left_out, "" if left_out == 1 else "s") in said,
               "notes %r do not report %d left out" % (said, left_out))
    else:
        expect("left out" not in said, "notes report values left out: %r" % said)


def read_table(path):
    with open(path) as f:
        lines = [line for line in f.read().split("\n") if line.strip()]
    return lines


def check_fit(path, observations, results):
    root = load(path)
    (top, xaxis, yaxis), (bottom, rxaxis, ryaxis) = panels(root, "lin")
    obs_lines = read_table(observations)
    names = obs_lines[0].split()
    weights = [float(w) for w in obs_lines[1].split()]
    rows = [[float(v) for v in line.split()] for line in obs_lines[2:]]
    res_lines = read_table(results)
    res_names = res_lines[0].split("\t")
    grid = {}
    for line in res_lines[1:]:
        values = [float(v) for v in line.split()]
        grid[round(values[0], 9)] = dict(zip(res_names[1:], values[1:]))
    species = [n for n in names if n.upper() != "TIME"]
    expect(sorted(p.get("data-name") for p in series_of(top)) == sorted(species),
           "model lines %r for columns %r" % ([p.get("data-name") for p in series_of(top)],
                                              species))
    observed = markers_of(top)
    residuals = markers_of(bottom)
    zero = [e for e in bottom.iter(NS + "line") if e.get("class") == "zero-line"]
    expect(len(zero) == 1, "%d zero lines in the residual panel" % len(zero))
    expect(abs(float(zero[0].get("y1")) - ryaxis.pixel(0.0)) <= 0.01, "zero line off zero")
    for c, name in enumerate(names):
        if name.upper() == "TIME":
            continue
        marks = observed.get(name + " observed", [])
        expect(len(marks) == len(rows), "%s: %d markers for %d rows" % (name, len(marks),
                                                                        len(rows)))
        res = residuals.get(name + " residual", [])
        expect(len(res) == len(rows), "%s: %d residual markers for %d rows" % (name, len(res),
                                                                               len(rows)))
        for (px, py), (rx, ry), row in zip(marks, res, rows):
            t, value = row[0], row[c]
            expect(abs(px - xaxis.pixel(t)) <= 0.01 and abs(py - yaxis.pixel(value)) <= 0.01,
                   "%s observation (%g, %g) drawn at (%s, %s)" % (name, t, value, px, py))
            model = grid[round(t, 9)][name]
            weighted = (model - value) * weights[c]
            expect(abs(rx - rxaxis.pixel(t)) <= 0.01, "%s residual at t=%g misplaced" % (name, t))
            # The results file holds six digits and its own integration: 1e-5 of slack.
            slack = abs(ryaxis.pixel(1e-5) - ryaxis.pixel(0.0))
            expect(abs(ry - ryaxis.pixel(weighted)) <= 0.01 + slack,
                   "%s residual at t=%g drawn at y=%s, expected %.3f (%g)" %
                   (name, t, ry, ryaxis.pixel(weighted), weighted))
            expect(yaxis.holds_pixel(py) and ryaxis.holds_pixel(ry), "marker outside the ticks")


def check_profiles(path, report_path):
    root = load(path)
    with open(report_path) as f:
        report = json.load(f)
    profiles = report["profiles"]
    s_min, threshold = profiles["sum_of_squares"], profiles["threshold"]
    cap = s_min + 3 * (threshold - s_min)
    found = [g for g in root.iter(NS + "g") if g.get("class") == "panel"]
    expect(len(found) == len(profiles["constants"]),
           "%d panels for %d constants" % (len(found), len(profiles["constants"])))
    y_ends = set()
    for j, (g, profile, constant) in enumerate(zip(found, profiles["constants"],
                                                   report["constants"])):
        name = "k%d" % (j + 1)
        ticks = {"x": [], "y": []}
        for t in g.iter(NS + "g"):
            if t.get("class") == "tick":
                ticks[t.get("data-axis")].append((float(t.get("data-value")),
                                                  float(t.get("data-position"))))
        xaxis = Axis(ticks["x"], True, float(g.get("data-x-low")), float(g.get("data-x-high")))
        yaxis = Axis(ticks["y"], False, float(g.get("data-y-low")), float(g.get("data-y-high")))
        y_ends.add((yaxis.low, yaxis.high))
        expect(yaxis.covers(s_min, cap), "%s: y axis %g..%g misses %g..%g" %
               (name, yaxis.low, yaxis.high, s_min, cap))
        levels = [e for e in g.iter(NS + "line") if e.get("class") == "level-line"]
        expect(len(levels) == 1, "%s: %d threshold lines" % (name, len(levels)))
        expect(abs(float(levels[0].get("y1")) - yaxis.pixel(threshold)) <= 0.01,
               "%s: threshold line at %s, expected %.2f" % (name, levels[0].get("y1"),
                                                            yaxis.pixel(threshold)))
        marks = markers_of(g)

        def at(point, x, y, what):
            expect(abs(point[0] - xaxis.pixel(x)) <= 0.01 and abs(point[1] - yaxis.pixel(y)) <= 0.01,
                   "%s: %s (%g, %g) drawn at %r" % (name, what, x, y, point))
        fitted = marks.get("fitted value", [])
        expect(len(fitted) == 1, "%s: %d fitted markers" % (name, len(fitted)))
        at(fitted[0], constant["fitted"], s_min, "fitted value")
        ends = [(profile[side], threshold) for side in ("low", "high")
                if profile[side + "_bounded"]]
        drawn_ends = marks.get("interval ends", [])
        expect(len(drawn_ends) == len(ends), "%s: %d interval ends drawn for %d" %
               (name, len(drawn_ends), len(ends)))
        for point, (x, y) in zip(drawn_ends, ends):
            at(point, x, y, "interval end")
        curves = series_of(g)
        expect(len(curves) == 1, "%s: %d curves" % (name, len(curves)))
        points = path_points(curves[0])
        for px, py in points:
            expect(xaxis.holds_pixel(px) and py >= yaxis.pixel(cap) - 0.01,
                   "%s: curve point (%s, %s) outside the frame or above the shown rise" %
                   (name, px, py))
        shown = [(v, s) for v, s in zip(profile["values"], profile["sum_of_squares"])
                 if s is not None and s <= cap]
        expect(shown, "%s: nothing of the profile below %g" % (name, cap))
        for v, s in shown:
            expect(any(abs(px - xaxis.pixel(v)) <= 0.01 and abs(py - yaxis.pixel(s)) <= 0.01
                       for px, py in points), "%s: profile point (%g, %g) not on the curve" %
                   (name, v, s))
        # The curve's ends lie at the frame's ends, within the layer's margin of its decades.
        left, right = min(p[0] for p in points), max(p[0] for p in points)
        span = xaxis.pixel(xaxis.high) - xaxis.pixel(xaxis.low)
        expect(left - xaxis.pixel(xaxis.low) <= 0.03 * span + 0.01 and
               xaxis.pixel(xaxis.high) - right <= 0.03 * span + 0.01,
               "%s: the curve spans x pixels %s..%s of a frame %s..%s" %
               (name, left, right, xaxis.pixel(xaxis.low), xaxis.pixel(xaxis.high)))
    expect(len(y_ends) <= 1, "the panels have different y axes: %r" % sorted(y_ends))


def main(argv):
    try:
        if argv[1] == "decay":
            check_decay(argv[2], argv[3], float(argv[4]), float(argv[5]), int(argv[6]),
                        argv[7].split(","))
        elif argv[1] == "fit":
            check_fit(argv[2], argv[3], argv[4])
        elif argv[1] == "profiles":
            check_profiles(argv[2], argv[3])
        elif argv[1] == "xml":
            load(argv[2])
        else:
            raise Problem("unknown check %s" % argv[1])
        print("OK")
    except Problem as problem:
        print(problem)
    except (OSError, ValueError, KeyError, IndexError, TypeError) as error:
        print("cannot check: %r" % error)


if __name__ == "__main__":
    main(sys.argv)
