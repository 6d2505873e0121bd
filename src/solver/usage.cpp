// usage.cpp — tarvo's command-line table and its three renderings: the --help text, the manual
// page and the bash completion script.
#include "solver/usage.h"

#include <cstring>
#include <string>
#include <vector>

// print_usage writes this line first and unwrapped, so it has to fit in 80 columns by itself (it
// takes 71). write_man_page spells the synopsis out again with font changes, so a new argument
// must be added in both.
const char* const kUsageLine =
    "usage: tarvo [OPTION...] PROBLEM_FILE [STEP_LIMIT [MAX_ORDER [RELTOL]]]";

namespace {

// Plain text shared by print_usage, which wraps it, and write_man_page, which passes it through
// roff; a roff escape in it would be printed as it stands. Adjacent literals join without a
// separator, so each piece but the last ends with a blank.
constexpr const char* kDescription =
    "Runs the problem that PROBLEM_FILE describes. The problem file holds five or six words: the "
    "mechanism file, the parameters file, the initial values file, the output file, the mode word "
    "(FIT fits the adjustable rate constants, any other word simulates), and in fit mode the "
    "observations file.";

// The help lists these before the options, the manual page under ARGUMENTS; bash completion does
// not offer them. The defaults are words only, so a changed default has to be changed here too.
constexpr UsageEntry kArguments[] = {
    {"STEP_LIMIT", "largest number of integrator steps per output time (default 5000)"},
    {"MAX_ORDER", "largest method order (default 0: the integrator's own limit)"},
    {"RELTOL", "relative tolerance (default 1e-6)"},
};

// The --linear-solver entry of kOptions repeats this array's length (6) and its names for
// completion. With the count left at 6 a seventh line would not be printed, and a count above the
// length would read past the end. The other value arrays below are tied to their entries in the
// same way.
constexpr UsageValue kLinearSolvers[] = {
    {"dense", "(the default) factors the full matrix; suits any mechanism"},
    {"sparse",
     "factors it on the mechanism's sparsity pattern; much faster from some 50 species on"},
    {"auto", "picks dense below 12 species, sparse below 100, else gmres"},
    {"band",
     "factors only the band of the Jacobian in species order; suits large mechanisms whose "
     "species react only with near neighbours in the list (chains, discretised transport); "
     "elsewhere the band is the whole matrix"},
    {"diag",
     "uses only an estimate of the Jacobian's diagonal; suits weakly coupled mechanisms, not "
     "stiff ones where large species feed small ones quickly (as in Robertson's reaction)"},
    {"gmres",
     "iterates with products J*v, preconditioned by the sparse factorisation of the Newton "
     "matrix, refreshed only when the iterations slow down; the fastest from some 100 species on"},
};

constexpr UsageValue kOutputFormats[] = {
    {"table", "(the default) a tab-separated header, blank-separated values"},
    {"csv", "a header row and values separated by commas"},
    {"tsv", "tabs between all fields, header and values"},
};

// Completion offers just "log:", "list:" and "file:", the fixed parts after which the user's own
// text begins.
constexpr UsageValue kOutputTimes[] = {
    {"log:N",
     "N times evenly spaced in the logarithm of the time since the start, from the first time of "
     "the even grid (start plus interval) to the end time"},
    {"list:T1,T2,...", "the times given, in order"},
    {"file:NAME",
     "the times of file NAME: one time per line, or the time column of an observations file"},
};

// The last line stands for a list of species and is not a word to type, so the --columns entry
// counts 4 values but has three completion words.
constexpr UsageValue kColumns[] = {
    {"mechanism", "in the order of first appearance in the mechanism file"},
    {"initial", "in the order of the initial values file (the others after them)"},
    {"sorted", "in alphabetical order"},
    {"A,B,...", "the species named, in this order (a subset of them is fine)"},
};

// The order here is the order in all three renderings. Fields are positional: synopsis, text,
// values, their count, completion; "nullptr, 0" only fills the places before a completion. The
// completion "FILE" asks for file names, other words are offered as values, and none leaves the
// value without suggestions. The option's name is read from the synopsis up to its first "=", so
// no blank or comma may come before that.
constexpr UsageEntry kOptions[] = {
    {"--step-limit=N", "the same as STEP_LIMIT; an option given wins over the positional argument"},
    {"--max-order=N", "the same as MAX_ORDER; an option given wins over the positional argument"},
    {"--rtol=VALUE", "the same as RELTOL; an option given wins over the positional argument"},
    {"--atol=VALUE",
     "absolute tolerance of every species that the initial values file does not set (default "
     "1e-8)"},
    {"--nonnegative",
     "no concentration below minus its absolute tolerance: steps that would go there are "
     "taken again, smaller"},
    {"--check",
     "after the run, integrate again with both tolerances divided by 10 and say on standard "
     "error how many digits of each species are right (and in the fit report)"},
    {"--trace=FILE", "append the integrator's step trace to FILE", nullptr, 0, "FILE"},
    {"--no-warnings", "do not warn (on standard error) about inputs that look like mistakes"},
    {"--linear-solver=NAME", "the linear solver of the integrator's Newton iteration:",
     kLinearSolvers, 6, "dense sparse auto band diag gmres"},
    {"--fit-method=hooke-jeeves|lm",
     "the fit's search: the direct search (the default), or Levenberg-Marquardt on the "
     "logarithms of the constants",
     nullptr, 0, "hooke-jeeves lm"},
    {"--report=FILE", "write the fit report to FILE (JSON when FILE ends in .json)", nullptr, 0,
     "FILE"},
    {"--experiments=FILE",
     "fit several experiments at once (each its own starting state, observations and time "
     "grid), with fitted starting concentrations, observables and bounds; see README.md",
     nullptr, 0, "FILE"},
    {"--max-evaluations=N", "stop the search after N integrations (default: no limit)"},
    {"--fit-starts=N", "lm: N starts within a factor of 10 of the given constants"},
    {"--seed=S", "seed of the starts' draws (default 1)"},
    {"--threads=N", "threads of the lm search and the report (default: all)"},
    {"--quiet-probes", "count the integrator messages of the fit's probes, not print them"},
    {"--fit-jacobian=SOURCE",
     "lm and the report: the Jacobian of the residuals from the integration's forward "
     "sensitivities (sensitivities, the default for lm) or from differences of integrations "
     "(differences)",
     nullptr, 0, "sensitivities differences"},
    {"--sensitivities=FILE",
     "write the normalised sensitivity coefficients d ln y / d ln k of every species and "
     "reaction on the output grid to FILE (CSV: time,species,reaction,coefficient), and for "
     "each species the three reactions it is most sensitive to on standard error",
     nullptr, 0, "FILE"},
    {"--profile",
     "profile-likelihood intervals of the fitted constants (summary, report; with --plot a "
     "picture of the profiles)"},
    {"--plot=FILE.svg",
     "draw the run as a picture: concentrations against time; in fit mode the observations, the "
     "fitted model and the weighted residuals; PNG or PDF for a FILE ending in .png or .pdf",
     nullptr, 0, "FILE"},
    {"--plot-species=A,B",
     "the species to draw, in this order (default: all; in fit mode the observed ones); "
     "A,B;C,D draws two panels sharing the time axis"},
    {"--plot-scale=SCALE", "lin (default), logx, logy or loglog", nullptr, 0,
     "lin logx logy loglog"},
    {"--plot-xlim=LOW,HIGH", "the ends of the time axis (either may be left empty)"},
    {"--plot-ylim=LOW,HIGH", "the ends of the concentration axes (either may be left empty)"},
    {"--plot-floor=FLOOR",
     "on a log concentration axis: auto (the default) shades the values below the absolute "
     "tolerance, a number cuts the axis there, none does neither",
     nullptr, 0, "auto none"},
    {"--plot-title=TEXT", "the picture's title (default: the mechanism's first comment line)"},
    {"--plot-size=WxH", "the picture's size, 200 to 5000 each (default: 860 wide)"},
    {"--plot-units=time:U,concentration:U", "the units in the axis titles"},
    {"--plot-band", "fit: the fitted curves' 95 % confidence band"},
    {"--plot-sensitivities",
     "with --sensitivities=FILE: a heat map of the coefficients at the end time beside the "
     "picture (NAME-sensitivities.EXT)"},
    {"--output-format=FORMAT", "the layout of the output file:", kOutputFormats, 3,
     "table csv tsv"},
    {"--digits=N", "significant digits of the output file's numbers, 1 to 17 (default 7)"},
    {"--output-times=TIMES",
     "the times of the output file's lines after the start line, each reached exactly, in place "
     "of the even grid:",
     kOutputTimes, 3, "log: list: file:"},
    {"--output-end=exact", "end the even grid at the end time instead of one interval past it",
     nullptr, 0, "exact"},
    {"--columns=ORDER", "the species columns of the output file and their order:", kColumns, 4,
     "mechanism initial sorted"},
    {"--output-rates",
     "add the rate of every reaction at each output time (columns r1, r2, ..., numbered as the "
     "listing shows the reactions; a <=> line is two)"},
    {"--output-derivatives",
     "add the rate of change d[X]/dt of every species shown at each output time"},
    {"--output-fixed",
     "add the fixed species of an extended mechanism file (their concentrations) after the "
     "species"},
    {"--temperature=T",
     "the temperature of an extended mechanism file's rate expressions, in place of its own"},
    {"--density=M",
     "the third-body density of an extended mechanism file's rate expressions, in place of its "
     "own"},
    {"--convert=FILE",
     "convert the equation file FILE of the common atmospheric-chemistry format into an "
     "extended mechanism file, written to standard output (nothing is run)",
     nullptr, 0, "FILE"},
    {"--species=FILE", "the species file (#DEFVAR, #DEFFIX) of --convert", nullptr, 0, "FILE"},
    {"--help, -h", "print this text"},
    {"--version", "print the version"},
};

// print_usage adds this unwrapped, so it must stay within 80 columns. The manual page puts it
// under FILES, where the "It" of the sentence that follows means README.md.
constexpr const char* kClosing = "See README.md in the distribution for the file formats.";

// A line may fill all 80 columns. A word too long for a line is not split and runs over.
constexpr int kWidth = 80;
// Counted from 0. A synopsis of up to 13 characters, with two blanks before it and at least one
// after, shares its line with the text.
constexpr int kTextColumn = 16;

// Appends text to out wrapped at kWidth: the first line continues from column `column` (where
// out's last line ends), the following lines start with `indent` blanks.
void wrap(std::string* out, int column, int indent, const char* text) {
  // Only blanks separate words, and a run of them shrinks to one. A newline inside text would not
  // reset column, so text should hold none.
  const char* p = text;
  bool first_word = true;
  while (*p != '\0') {
    while (*p == ' ')
      ++p;
    const char* end = p;
    while (*end != '\0' && *end != ' ')
      ++end;
    if (end == p)
      break;
    const int length = static_cast<int>(end - p);
    // The 1 is the blank before the word. At column 74 a word of 5 letters ends at 80 and stays,
    // while one of 6 would need 81 and moves down. The first word is not moved, since the caller
    // has already placed it.
    if (!first_word && column + 1 + length > kWidth) {
      *out += '\n';
      out->append(static_cast<std::size_t>(indent), ' ');
      column = indent;
    } else if (!first_word) {
      *out += ' ';
      ++column;
    }
    out->append(p, static_cast<std::size_t>(length));
    column += length;
    first_word = false;
    p = end;
  }
  *out += '\n';
}

// One entry of --help: "  SYNOPSIS" and the text from column kTextColumn (on the next line when
// the synopsis reaches it), then each value on a line of its own.
void usage_entry(std::string* out, const UsageEntry& entry) {
  const int synopsis_length = static_cast<int>(std::strlen(entry.synopsis));
  *out += "  ";
  *out += entry.synopsis;
  // "--rtol=VALUE" (12 characters) gives 15 and gets 2 blanks of padding; "--step-limit=N" (14)
  // gives 17 and has its line to itself. The test also keeps the padding from going negative,
  // which the cast to size_t would turn into a huge length.
  if (2 + synopsis_length + 1 <= kTextColumn) {
    out->append(static_cast<std::size_t>(kTextColumn - 2 - synopsis_length), ' ');
  } else {
    *out += '\n';
    out->append(static_cast<std::size_t>(kTextColumn), ' ');
  }
  wrap(out, kTextColumn, kTextColumn, entry.text);
  for (int i = 0; i < entry.value_count; i++) {
    const UsageValue& v = entry.values[i];
    out->append(static_cast<std::size_t>(kTextColumn), ' ');
    *out += v.value;
    *out += ' ';
    // The value and a blank are already in out, so wrap starts behind them: after "dense" that is
    // column 16 + 5 + 1 = 22. Further lines go 2 deeper than the values, which therefore stand
    // out.
    wrap(out, kTextColumn + static_cast<int>(std::strlen(v.value)) + 1, kTextColumn + 2, v.text);
  }
}

// Text for the body of a manual page: backslashes doubled, minus signs escaped, and a line that
// would begin with a control character ('.' or '\'') protected.
std::string roff(const char* text) {
  std::string out;
  // A single pass over the input, so the backslash added for a minus sign is not itself escaped.
  for (const char* p = text; *p != '\0'; ++p) {
    if (*p == '\\')
      out += "\\e";
    else if (*p == '-')
      out += "\\-";
    else
      out += *p;
  }
  // The first character is enough to check as long as text holds no newline. The added escape
  // prints nothing.
  if (!out.empty() && (out[0] == '.' || out[0] == '\''))
    out.insert(0, "\\&");
  return out;
}

// The synopsis of an entry in bold, with the part after "=" (the value it takes) in italics.
std::string roff_synopsis(const char* synopsis) {
  const char* equals = std::strchr(synopsis, '=');
  if (equals == nullptr)
    return "\\fB" + roff(synopsis) + "\\fR";
  // The + 1 keeps the "=" with the bold name: "--trace=FILE" becomes \fB\-\-trace=\fIFILE\fR. roff
  // works on the two parts and not on the result, where it would turn the font changes into
  // visible text.
  const std::string name(synopsis, static_cast<std::size_t>(equals - synopsis + 1));
  return "\\fB" + roff(name.c_str()) + "\\fI" + roff(equals + 1) + "\\fR";
}

// After each .TP the first line is the tag and the second its text, so neither may contain a
// newline. Values nest between .RS and .RE; the .RE brings the next option back to the outer
// margin.
void man_entries(std::FILE* out, const UsageEntry* entries, int count) {
  for (int i = 0; i < count; i++) {
    const UsageEntry& e = entries[i];
    std::fprintf(out, ".TP\n%s\n%s\n", roff_synopsis(e.synopsis).c_str(), roff(e.text).c_str());
    if (e.value_count > 0) {
      std::fputs(".RS\n", out);
      for (int j = 0; j < e.value_count; j++) {
        std::fprintf(out, ".TP\n\\fB%s\\fR\n%s\n", roff(e.values[j].value).c_str(),
                     roff(e.values[j].text).c_str());
      }
      std::fputs(".RE\n", out);
    }
  }
}

// The option name of an entry as typed: "--trace=" for "--trace=FILE", "--help" for
// "--help, -h", "--output-end=" for "--output-end=exact".
std::string option_word(const char* synopsis) {
  std::string word;
  for (const char* p = synopsis; *p != '\0' && *p != ',' && *p != ' '; ++p) {
    // The "=" is added before the loop stops, because write_bash_completion tells by it that an
    // option takes a value. Stopping at the comma drops "-h" from "--help, -h".
    word += *p;
    if (*p == '=')
      break;
  }
  return word;
}

}  // namespace

// Returns the static table itself, so the caller has nothing to free. The count follows from the
// array's size and needs no change when an entry is added.
const UsageEntry* usage_arguments(int* count) {
  *count = static_cast<int>(sizeof kArguments / sizeof kArguments[0]);
  return kArguments;
}

const UsageEntry* usage_options(int* count) {
  *count = static_cast<int>(sizeof kOptions / sizeof kOptions[0]);
  return kOptions;
}

void print_usage(std::FILE* out) {
  std::string text = kUsageLine;
  text += "\n\n";
  // wrap ends the description with a newline of its own, so the one added next makes the blank
  // line before the entries.
  wrap(&text, 0, 2, kDescription);
  text += '\n';
  for (const UsageEntry& e : kArguments)
    usage_entry(&text, e);
  for (const UsageEntry& e : kOptions)
    usage_entry(&text, e);
  text += '\n';
  text += kClosing;
  text += '\n';
  std::fputs(text.c_str(), out);
}

void write_man_page(std::FILE* out) {
  // Text written directly here does not go through roff, so it is already in roff form, with
  // requests at line starts and option dashes escaped by hand. Write errors are left to the
  // caller; write_file in tarvo_docs.cpp checks the stream afterwards.
  std::fputs(
      ".\\\" tarvo.1 \\(em written by tarvo_docs from the option table of tarvo --help.\n"
      ".TH TARVO 1 \"\" \"Tarvo 3.21\" \"User Commands\"\n"
      ".SH NAME\n"
      "tarvo \\- models multistep chemical reactions and fits rate constants to data\n"
      ".SH SYNOPSIS\n"
      ".B tarvo\n"
      "[\\fIOPTION\\fR...] \\fIPROBLEM_FILE\\fR [\\fISTEP_LIMIT\\fR [\\fIMAX_ORDER\\fR "
      "[\\fIRELTOL\\fR]]]\n"
      ".SH DESCRIPTION\n",
      out);
  std::fprintf(out, "%s\n", roff(kDescription).c_str());
  std::fputs(
      ".PP\n"
      "Tarvo turns the mechanism into the rate equations of mass-action kinetics and "
      "integrates them with its own stiff integrator.\n"
      "The account of the run goes to standard output; warnings and notes go to standard "
      "error.\n"
      "Options (arguments beginning with \\-\\-) may stand anywhere.\n"
      ".SH ARGUMENTS\n",
      out);
  man_entries(out, kArguments, static_cast<int>(sizeof kArguments / sizeof kArguments[0]));
  std::fputs(".SH OPTIONS\n", out);
  man_entries(out, kOptions, static_cast<int>(sizeof kOptions / sizeof kOptions[0]));
  // Typed by hand, so a change of the statuses must be repeated here. An integration failure has a
  // status of its own because run_simulation only records it and lets the run go on.
  std::fputs(
      ".SH EXIT STATUS\n"
      ".TP\n.B 0\nthe run completed.\n"
      ".TP\n.B 1\nan option is unknown or malformed, an input file is missing or cannot be "
      "used, an output file could not be written, or memory ran out.\n"
      ".TP\n.B 2\nthe run ended, but an integration failed.\n"
      ".SH FILES\n",
      out);
  std::fprintf(out, "%s\n", roff(kClosing).c_str());
  std::fputs(
      "It is installed in the documentation folder of the package "
      "(share/doc/tarvo/README.md).\n",
      out);
}

void write_bash_completion(std::FILE* out) {
  std::string words;
  std::string valued;  // case patterns and replies for the options that take listed values
  std::string files;   // case pattern of the options that take a file name
  for (const UsageEntry& e : kOptions) {
    std::string word = option_word(e.synopsis);
    words += (words.empty() ? "" : " ") + word;
    // An option without completion words is still offered by name; the script's "*" case then
    // suggests nothing for its value.
    if (e.completion == nullptr || word.back() != '=')
      continue;
    // The script separates name and value before its case statement, so the pattern is "--trace"
    // without "=". words already holds the name with it.
    word.pop_back();
    if (std::strcmp(e.completion, "FILE") == 0) {
      // The names join into one case pattern, "--trace|--report|...". At least one file option
      // must remain, since an empty pattern is a syntax error in bash.
      files += (files.empty() ? "" : "|") + word;
    } else {
      valued +=
          "    " + word + ") COMPREPLY=($(compgen -W \"" + e.completion + "\" -- \"$value\")) ;;\n";
    }
  }
  // The arguments fill the three %s in order: value cases, file pattern, option names. This is a
  // printf format, so "%%%%" reaches the script as "%%", which cuts the word at its first "=". For
  // "--trace=ab", split into three words, the cursor is on "ab": option is two words back, and
  // files starting with "ab" are offered. When a single name ending in "=" is left, nospace lets
  // the value be typed right behind it.
  std::fprintf(out,
               "# bash completion for tarvo, written by tarvo_docs from the option table of "
               "tarvo --help.\n"
               "_tarvo() {\n"
               "  local cur=${COMP_WORDS[COMP_CWORD]} option=\"\" value=\"\"\n"
               "  # bash splits \"--option=value\" at the \"=\" into three words.\n"
               "  if [[ $cur == \"=\" ]]; then\n"
               "    option=${COMP_WORDS[COMP_CWORD-1]}\n"
               "  elif [[ $COMP_CWORD -ge 2 && ${COMP_WORDS[COMP_CWORD-1]} == \"=\" ]]; then\n"
               "    option=${COMP_WORDS[COMP_CWORD-2]} value=$cur\n"
               "  elif [[ $cur == --*=* ]]; then\n"
               "    option=${cur%%%%=*} value=${cur#*=}\n"
               "  fi\n"
               "  if [[ -n $option ]]; then\n"
               "    case $option in\n"
               "%s"
               "    %s) COMPREPLY=($(compgen -f -- \"$value\")) ;;\n"
               "    *) COMPREPLY=() ;;\n"
               "    esac\n"
               "    return 0\n"
               "  fi\n"
               "  if [[ $cur == -* ]]; then\n"
               "    COMPREPLY=($(compgen -W \"%s\" -- \"$cur\"))\n"
               "    if [[ ${#COMPREPLY[@]} -eq 1 && ${COMPREPLY[0]} == *= ]]; then\n"
               "      compopt -o nospace 2>/dev/null\n"
               "    fi\n"
               "    return 0\n"
               "  fi\n"
               "  COMPREPLY=($(compgen -f -- \"$cur\"))\n"
               "}\n"
               "complete -o filenames -F _tarvo tarvo\n",
               valued.c_str(), files.c_str(), words.c_str());
}
