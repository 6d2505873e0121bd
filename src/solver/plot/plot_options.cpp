// plot_options.cpp — the readers of --plot and the --plot-... options and their checks.
#include "solver/plot/plot_options.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "solver/plot/plot_figure.h"
#include "solver/run/sensitivity.h"

// Gathers the plot options of the command line in this one global request. parse_plot_option is
// called for each argument, hands the value to the matching reader and notes the option's name;
// check_plot_options must run after the last argument, because its rules join options that may
// come in any order. The readers write through pointers and return most reasons as sentence
// fragments, which parse_plot_option completes with the option and its value before refuse prints
// them. A repeated option overwrites what the earlier one set.
PlotRequest plot_request;

namespace {

// text split at sep (every piece, empty ones included).
std::vector<std::string> split(const std::string& text, char sep) {
  // Starting with one empty piece means that the result is not empty even for an empty text, and
  // that "a," gives "a" and "". The readers rely on this to notice missing parts.
  std::vector<std::string> pieces(1);
  for (const char c : text) {
    if (c == sep)
      pieces.emplace_back();
    else
      pieces.back().push_back(c);
  }
  return pieces;
}

// A finite number filling the whole text.
bool read_number(const std::string& text, double* value) {
  // strtod would skip leading white space by itself, so it is refused beforehand.
  if (text.empty() || std::isspace(static_cast<unsigned char>(text[0])))
    return false;
  char* end = nullptr;
  errno = 0;
  const double v = std::strtod(text.c_str(), &end);
  // Refuses trailing characters such as "5x", the words inf and nan, and numbers that overflow,
  // such as 1e999. The target is left as it was on failure.
  if (end != text.c_str() + text.size() || !std::isfinite(v))
    return false;
  *value = v;
  return true;
}

// Only the text is folded to lower case, so suffix must be given in lower case.
bool ends_with_ignoring_case(const std::string& text, const char* suffix) {
  const std::size_t n = std::strlen(suffix);
  if (text.size() < n)
    return false;
  for (std::size_t i = 0; i < n; ++i) {
    const char c = text[text.size() - n + i];
    if (std::tolower(static_cast<unsigned char>(c)) != suffix[i])
      return false;
  }
  return true;
}

// The value of --NAME=VALUE in arg, or null when arg is no such option.
const char* value_of(const char* arg, const char* name) {
  // The '=' must follow the name directly, which keeps "--plot" from matching "--plot-scale=lin".
  // The result points into arg, and an empty value gives an empty string, not null.
  const std::size_t n = std::strlen(name);
  if (std::strncmp(arg, name, n) != 0 || arg[n] != '=')
    return nullptr;
  return arg + n + 1;
}

// Returns -1, the code for a bad value, so that callers can print and return in one statement.
int refuse(const std::string& reason) {
  std::fprintf(stderr, "tarvo: %s\n", reason.c_str());
  return -1;
}

}  // namespace

bool plot_log_x(PlotScale s) {
  return s == PlotScale::kLogX || s == PlotScale::kLogLog;
}
bool plot_log_y(PlotScale s) {
  return s == PlotScale::kLogY || s == PlotScale::kLogLog;
}

// Names must match exactly, case included. There is no reason text here: parse_plot_option
// composes it.
bool parse_plot_scale(const char* text, PlotScale* scale) {
  const struct {
    const char* name;
    PlotScale scale;
  } names[] = {{"lin", PlotScale::kLinear},
               {"logx", PlotScale::kLogX},
               {"logy", PlotScale::kLogY},
               {"loglog", PlotScale::kLogLog}};
  for (const auto& entry : names) {
    if (std::strcmp(text, entry.name) == 0) {
      *scale = entry.scale;
      return true;
    }
  }
  return false;
}

// "A,B;C" gives the groups {A, B} and {C}. An empty text or a trailing semicolon yields a group
// with one empty name and is refused by the name check, so an empty group cannot arise. The same
// name may stand in different groups.
bool parse_plot_species(const char* text, std::vector<std::vector<std::string>>* groups,
                        std::string* error) {
  groups->clear();
  for (const std::string& group : split(text, ';')) {
    std::vector<std::string> names;
    for (const std::string& name : split(group, ',')) {
      if (name.empty()) {
        *error = "--plot-species has an empty name";
        return false;
      }
      for (const std::string& seen : names) {
        if (seen == name) {
          *error = "--plot-species names " + name + " twice";
          return false;
        }
      }
      names.push_back(name);
    }
    groups->push_back(std::move(names));
  }
  return true;
}

// ",5" leaves low as NaN (automatic) and sets high to 5. Both are reset first, so a repeated
// option does not keep a side of the earlier one.
bool parse_plot_limits(const char* text, double* low, double* high, std::string* error) {
  const std::vector<std::string> sides = split(text, ',');
  *low = *high = std::numeric_limits<double>::quiet_NaN();
  if (sides.size() != 2 || (sides[0].empty() && sides[1].empty())) {
    *error = "is not LOW,HIGH (either may be left empty)";
    return false;
  }
  if ((!sides[0].empty() && !read_number(sides[0], low)) ||
      (!sides[1].empty() && !read_number(sides[1], high))) {
    *error = "needs finite numbers";
    return false;
  }
  // Compared only when both sides are given, as a comparison with NaN would refuse every half-open
  // range. Equal limits are refused.
  if (!sides[0].empty() && !sides[1].empty() && !(*low < *high)) {
    *error = "needs LOW below HIGH";
    return false;
  }
  return true;
}

// Splits at the first x or X: "1x2x3" leaves "2x3" as the height, which fails the digit test. The
// outputs are written after both parts have passed.
bool parse_plot_size(const char* text, int* width, int* height, std::string* error) {
  const std::string t(text);
  const std::size_t x = t.find_first_of("xX");
  long values[2] = {0, 0};
  const std::string parts[2] = {x == std::string::npos ? t : t.substr(0, x),
                                x == std::string::npos ? "" : t.substr(x + 1)};
  for (int i = 0; i < 2; ++i) {
    const std::string& p = parts[i];
    // At most six digits, so strtol below cannot overflow.
    bool digits = !p.empty() && p.size() <= 6;
    for (const char c : p)
      digits = digits && c >= '0' && c <= '9';
    if (!digits || x == std::string::npos) {
      *error = "is not WIDTHxHEIGHT in whole numbers";
      return false;
    }
    values[i] = std::strtol(p.c_str(), nullptr, 10);
    if (values[i] < kSmallestSize || values[i] > kLargestSize) {
      *error = "needs a width and height from " + std::to_string(kSmallestSize) + " to " +
               std::to_string(kLargestSize);
      return false;
    }
  }
  *width = static_cast<int>(values[0]);
  *height = static_cast<int>(values[1]);
  return true;
}

bool parse_plot_units(const char* text, std::string* time_unit, std::string* concentration_unit,
                      std::string* error) {
  // Cleared first, so a unit not named in this option ends up empty even if an earlier option gave
  // it.
  time_unit->clear();
  concentration_unit->clear();
  bool seen[2] = {false, false};
  for (const std::string& entry : split(text, ',')) {
    const std::size_t colon = entry.find(':');
    // Without a colon this takes the whole entry; the next check then refuses it, even for a bare
    // "time".
    const std::string key = entry.substr(0, colon);
    const int which = key == "time" ? 0 : (key == "concentration" ? 1 : -1);
    if (colon == std::string::npos || which < 0) {
      *error = "takes time:UNIT and concentration:UNIT, not " + entry;
      return false;
    }
    // Only the first colon separates, so a unit may contain further colons, but no comma.
    const std::string unit = entry.substr(colon + 1);
    if (unit.empty()) {
      *error = "has no unit for " + key;
      return false;
    }
    if (seen[which]) {
      *error = "gives the unit of " + key + " twice";
      return false;
    }
    seen[which] = true;
    *(which == 0 ? time_unit : concentration_unit) = unit;
  }
  return true;
}

// The number is written for PlotFloor::kValue alone; with auto or none *value keeps what it held.
bool parse_plot_floor(const char* text, PlotFloor* floor, double* value, std::string* error) {
  if (std::strcmp(text, "auto") == 0) {
    *floor = PlotFloor::kAuto;
    return true;
  }
  if (std::strcmp(text, "none") == 0) {
    *floor = PlotFloor::kNone;
    return true;
  }
  double v = 0.0;
  if (!read_number(text, &v) || !(v > 0.0)) {
    *error = "is auto, none or a number above 0";
    return false;
  }
  *floor = PlotFloor::kValue;
  *value = v;
  return true;
}

PlotFormat plot_format_of(const std::string& file_name) {
  if (ends_with_ignoring_case(file_name, ".png"))
    return PlotFormat::kPng;
  if (ends_with_ignoring_case(file_name, ".pdf"))
    return PlotFormat::kPdf;
  return PlotFormat::kSvg;
}

// Arguments that match no branch return 0 and are left to the caller. That includes "--plot=" with
// an empty name, a value option without '=', and a flag with a value such as "--plot-band=1".
int parse_plot_option(const char* arg) {
  PlotRequest& r = plot_request;
  if (const char* v = value_of(arg, "--plot"); v != nullptr && *v != '\0') {
    r.file_name = v;
    r.format = plot_format_of(r.file_name);
    return 1;
  }
  if (std::strncmp(arg, "--plot-", 7) != 0)
    return 0;
  const char* eq = std::strchr(arg, '=');
  const std::string option = eq == nullptr ? std::string(arg) : std::string(arg, eq);
  const char* v = eq == nullptr ? nullptr : eq + 1;
  const auto is = [&](const char* name) { return v != nullptr && option == name; };
  std::string error;
  if (is("--plot-scale")) {
    if (!parse_plot_scale(v, &r.scale))
      return refuse(std::string("unknown plot scale ") + v +
                    "; the scales are lin, logx, logy, loglog");
  } else if (is("--plot-species")) {
    if (!parse_plot_species(v, &r.species_groups, &error))
      return refuse(error);
  } else if (is("--plot-xlim")) {
    if (!parse_plot_limits(v, &r.x_low, &r.x_high, &error))
      return refuse("--plot-xlim=" + std::string(v) + " " + error);
  } else if (is("--plot-ylim")) {
    if (!parse_plot_limits(v, &r.y_low, &r.y_high, &error))
      return refuse("--plot-ylim=" + std::string(v) + " " + error);
  } else if (is("--plot-title")) {
    r.title = v;
    // Tells an empty title that was asked for with "--plot-title=" from no title option at all.
    r.title_given = true;
  } else if (is("--plot-size")) {
    if (!parse_plot_size(v, &r.width, &r.height, &error))
      return refuse("--plot-size=" + std::string(v) + " " + error);
  } else if (is("--plot-units")) {
    if (!parse_plot_units(v, &r.time_unit, &r.concentration_unit, &error))
      return refuse("--plot-units=" + std::string(v) + " " + error);
  } else if (is("--plot-floor")) {
    if (!parse_plot_floor(v, &r.floor, &r.floor_value, &error))
      return refuse("--plot-floor=" + std::string(v) + " " + error);
  } else if (std::strcmp(arg, "--plot-band") == 0) {
    r.band = true;
  } else if (std::strcmp(arg, "--plot-sensitivities") == 0) {
    r.sensitivities = true;
  } else {
    return 0;
  }
  // Reached only by accepted --plot-... options; the name is stored without its value, and
  // check_plot_options quotes the first one.
  r.options.push_back(option);
  return 1;
}

// "out/run.svg" with "-profiles" gives "out/run-profiles.svg". In "runs.d/fit" the last dot lies
// before the file name, and in ".svg" it starts the name; neither counts as an extension, so the
// suffix goes at the end.
std::string plot_file_name_beside(const std::string& plot_file_name, const std::string& suffix) {
  const std::size_t slash = plot_file_name.rfind('/');
  const std::size_t start = slash == std::string::npos ? 0 : slash + 1;
  const std::size_t dot = plot_file_name.rfind('.');
  if (dot == std::string::npos || dot <= start)
    return plot_file_name + suffix;
  return plot_file_name.substr(0, dot) + suffix + plot_file_name.substr(dot);
}

// Stops at the first rule broken, so one reason is printed at a time.
int check_plot_options() {
  const PlotRequest& r = plot_request;
  if (!r.options.empty() && r.file_name.empty())
    return refuse(r.options.front() + " needs --plot=FILE (.svg, .png or .pdf)");
  if (r.sensitivities && sensitivities_file_name.empty())
    return refuse("--plot-sensitivities needs --sensitivities=FILE");
  // Automatic limits are NaN and compare false here, so they pass.
  if (plot_log_x(r.scale) && (r.x_low <= 0.0 || r.x_high <= 0.0))
    return refuse("--plot-xlim: a log time axis needs limits above 0");
  if (plot_log_y(r.scale) && (r.y_low <= 0.0 || r.y_high <= 0.0))
    return refuse("--plot-ylim: a log concentration axis needs limits above 0");
  if (r.floor == PlotFloor::kValue && !plot_log_y(r.scale))
    return refuse(
        "--plot-floor=VALUE needs a log concentration axis (--plot-scale=logy or loglog)");
  return 0;
}
