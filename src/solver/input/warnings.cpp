// warnings.cpp — the checks behind the warnings about probable mistakes in the input files, and
// the one routine that prints them.
#include "solver/input/warnings.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unordered_map>
#include <vector>

#include "solver/input/extended_mechanism.h"
#include "solver/input/mechanism.h"
#include "solver/input/problem.h"

// Tests the text of mechanism lines, the starting concentrations and the fit settings for probable
// mistakes, and writes what it finds to standard error without altering the data read.
// watch_mechanism_lines hooks the checks into the mechanism reader, so each line handed over is
// split into tokens and judged while the reading runs. The same pass collects the reactions' line
// numbers in reaction_lines, which the later check for reactions that cannot run uses to name a
// line. That check therefore needs the species, their starting values and the reactions in place
// first. Printing hangs on the one switch warnings_enabled.
bool warnings_enabled = true;

namespace {

// Line numbers of the reaction lines of the mechanism file, in reaction-list order.
std::vector<int> reaction_lines;

// Operators that a species name should not hold, longest first so that "<=>" is named as such.
constexpr const char* kNameOperators[] = {"<=>", "-->", "->", "=", "+"};

// Arrows that are not the reaction arrow "-->".
constexpr const char* kOtherArrows[] = {"<=>", "<->", "->", "=>"};

// Line starts that mark a comment in other formats.
constexpr const char* kCommentMarks[] = {"#", "//", "!", ";"};

std::vector<std::string> split_tokens(const std::string& line) {
  std::vector<std::string> tokens;
  std::size_t i = 0;
  while (i < line.size()) {
    const std::size_t begin = line.find_first_not_of(" \t", i);
    // Only trailing blanks are left, so no empty token is added.
    if (begin == std::string::npos)
      break;
    std::size_t end = line.find_first_of(" \t", begin);
    if (end == std::string::npos)
      end = line.size();
    tokens.push_back(line.substr(begin, end - begin));
    i = end;
  }
  return tokens;
}

bool is_number(const std::string& token) {
  // The numeric prefix must cover the whole token: "2" is a number, while "2A" is not and goes on
  // to the operator check as a name.
  return !token.empty() && decimal_prefix_length(token.c_str()) == token.size();
}

bool is_keyword(const std::string& token) {
  return token == "+" || token == "*" || token == "-->";
}

void warn_rate_constant(const char* file, int line, const std::string& token) {
  const std::size_t length = decimal_prefix_length(token.c_str());
  if (length == 0) {
    warn(file, line,
         "the rate constant %s is not a number and is read as 0; write the rate constant first, "
         "as a number such as 2.5e-3",
         token.c_str());
    return;
  }
  // Tested on the numeric prefix, so a token can draw this warning and the one about trailing
  // characters below.
  if (parse_decimal(token.c_str()) < 0.0) {
    warn(file, line,
         "the rate constant %s is negative, so the reaction consumes its products and forms its "
         "reactants; write a rate constant of 0 or more (a reverse reaction as a line of its own)",
         token.c_str());
  }
  if (length == token.size())
    return;
  const std::string number = token.substr(0, length);
  const std::string rest = token.substr(length);
  // "1,5" is most likely a decimal comma.
  std::string suggestion = number;
  // For "1,5" the number is "1" and the rest ",5", which gives "1.5". A prefix that already has a
  // point or an exponent cannot continue with a decimal comma, so the plain prefix stays the
  // suggestion.
  if (rest.size() > 1 && rest[0] == ',' && rest[1] >= '0' && rest[1] <= '9' &&
      number.find_first_of(".eE") == std::string::npos) {
    const std::string dotted = number + "." + rest.substr(1);
    // Cuts off whatever follows the repaired number: "1,5x" becomes "1.5x" and is suggested as
    // "1.5".
    suggestion = dotted.substr(0, decimal_prefix_length(dotted.c_str()));
  }
  warn(file, line,
       "the rate constant %s is read as %s, the rest \"%s\" is ignored; write the number alone, "
       "such as %s",
       token.c_str(), number.c_str(), rest.c_str(), suggestion.c_str());
}

// "2 A": a count written before a name. Suggests the name repeated when the count is a small
// whole number and a name follows.
void warn_number_name(const char* file, int line, const std::vector<std::string>& tokens,
                      std::size_t i) {
  const std::string& token = tokens[i];
  const double count = std::strtod(token.c_str(), nullptr);
  const bool named_next =
      i + 1 < tokens.size() && !is_keyword(tokens[i + 1]) && !is_number(tokens[i + 1]);
  // The range is tested before the cast, because converting a double that does not fit an int is
  // undefined. "2.5 A" fails the whole-number test and gets the general message.
  if (named_next && count >= 2 && count <= 9 && count == static_cast<int>(count)) {
    std::string repeated = tokens[i + 1];
    // Starts at 1 because the name is already there once: "3 A" adds " + A" twice and suggests "A
    // + A + A".
    for (int k = 1; k < static_cast<int>(count); ++k)
      repeated += " + " + tokens[i + 1];
    warn(file, line,
         "the species name %s is a number: did you mean %s? Write a species once per "
         "occurrence (or begin the file with the line \"%s\" to write coefficients)",
         token.c_str(), repeated.c_str(), kExtendedMarker);
    return;
  }
  warn(file, line,
       "the species name %s is a number; write species names, and a species once per "
       "occurrence (A + A, not 2 A; or begin the file with the line \"%s\" to write "
       "coefficients)",
       token.c_str(), kExtendedMarker);
}

void warn_operator_in_name(const char* file, int line, const std::string& token) {
  // Stops at the first operator found, so a token gets at most one warning here and the order of
  // kNameOperators decides which operator it names.
  for (const char* op : kNameOperators) {
    const std::size_t at = token.find(op);
    if (at == std::string::npos)
      continue;
    const std::size_t op_length = std::strlen(op);
    // Text on both sides means two names run together: "A+B" has the operator at 1 and ends at 3,
    // so "A + B" is suggested. In "Na+" nothing follows, and the plus may belong to the name, so
    // the message only advises blanks.
    const bool inside = at > 0 && at + op_length < token.size();
    if (inside) {
      const std::string spaced_op = std::strcmp(op, "+") == 0 ? std::string("+") : "-->";
      warn(file, line,
           "the species name %s contains \"%s\" and is read as one name; write %s %s %s",
           token.c_str(), op, token.substr(0, at).c_str(), spaced_op.c_str(),
           token.substr(at + op_length).c_str());
    } else {
      warn(file, line,
           "the species name %s contains \"%s\" and is read as one name; put blanks around it "
           "if it separates species",
           token.c_str(), op);
    }
    return;
  }
}

}  // namespace

void warn(const char* file, int line, const char* format, ...) {
  if (!warnings_enabled)
    return;
  std::fflush(stdout);
  std::fprintf(stderr, "tarvo: warning: %s:%d: ", file, line);
  va_list args;
  va_start(args, format);
  std::vfprintf(stderr, format, args);
  va_end(args);
  std::fputc('\n', stderr);
}

void warn_result(const char* format, ...) {
  if (!warnings_enabled)
    return;
  std::fflush(stdout);
  std::fprintf(stderr, "tarvo: warning: ");
  va_list args;
  va_start(args, format);
  std::vfprintf(stderr, format, args);
  va_end(args);
  std::fputc('\n', stderr);
}

int reaction_line_number(int r) {
  // Right only while reaction_lines gets one entry per reaction, in the order of the reaction
  // list.
  return r >= 0 && static_cast<std::size_t>(r) < reaction_lines.size()
             ? reaction_lines[static_cast<std::size_t>(r)]
             : 0;
}

void warn_plain(const char* format, ...) {
  if (!warnings_enabled)
    return;
  std::fflush(stdout);
  std::fputs("tarvo: warning: ", stderr);
  va_list args;
  va_start(args, format);
  std::vfprintf(stderr, format, args);
  va_end(args);
  std::fputc('\n', stderr);
}

FileLines::~FileLines() {
  // The file is opened on demand, so the pointer is null if no line was asked for or the open
  // failed. Copying is deleted, so a single object closes it.
  if (file_ != nullptr)
    std::fclose(file_);
}

int FileLines::line_of(long offset) {
  // A failed open is remembered and not tried again.
  if (failed_)
    return 0;
  if (file_ == nullptr) {
    file_ = std::fopen(name_.c_str(), "r");
    if (file_ == nullptr) {
      failed_ = true;
      return 0;
    }
  }
  // An offset already passed skips this loop and is answered from the stored line ends, so
  // questions may come in any order.
  while (read_to_ < offset) {
    const int c = std::getc(file_);
    if (c == EOF)
      break;
    // Stored before read_to_ advances, so the value is the offset of the line end byte itself.
    if (c == '\n')
      line_ends_.push_back(read_to_);
    ++read_to_;
  }
  const auto before = std::lower_bound(line_ends_.begin(), line_ends_.end(), offset);
  return 1 + static_cast<int>(before - line_ends_.begin());
}

void forget_reaction_lines() {
  // Without this a second reading would append to the old numbers, and reactions would be matched
  // with lines of the earlier reading.
  reaction_lines.clear();
}

void warn_mechanism_line(const char* file, int line_number, const std::string& line) {
  const bool is_reaction = line.find("-->") != std::string::npos;
  if (!is_reaction) {
    // A comment that merely mentions an arrow is a comment; one that begins with a number, as a
    // reaction begins with its rate constant, is probably a reaction with the wrong arrow.
    const std::size_t first = line.find_first_not_of(" \t");
    if (first == std::string::npos || decimal_prefix_length(line.c_str() + first) == 0)
      return;
    // The longer arrows come first in the list, since "<->" also contains "->" and "<=>" also
    // contains "=>".
    for (const char* arrow : kOtherArrows) {
      if (line.find(arrow) != std::string::npos) {
        warn(file, line_number,
             "this line holds \"%s\" but not \"-->\", so it is echoed as a comment; if this is "
             "a reaction, write -->%s",
             arrow,
             std::strcmp(arrow, "<=>") == 0
                 ? " (or begin the file with the line \"" TARVO_EXTENDED_MARKER
                   "\" to write reversible reactions kf kr A <=> B)"
                 : "");
        return;
      }
    }
    return;
  }
  // Recorded before any check and whatever warnings_enabled says, so that no early return or
  // silenced warning shifts the numbers of later reactions.
  reaction_lines.push_back(line_number);
  const std::size_t first = line.find_first_not_of(" \t");
  for (const char* mark : kCommentMarks) {
    // first is a valid position here, because the line is known to hold "-->".
    if (line.compare(first, std::strlen(mark), mark) == 0) {
      warn(file, line_number,
           "this line begins with \"%s\" but holds \"-->\", so it is read as a reaction; to "
           "keep it a comment, write it without -->",
           mark);
      break;
    }
  }
  const std::vector<std::string> tokens = split_tokens(line);
  if (tokens.empty())
    return;
  warn_rate_constant(file, line_number, tokens[0]);
  // Token 0 is the rate constant. An arrow without blanks, as in "A-->B", is no keyword and so
  // reaches the operator check as part of a name.
  for (std::size_t i = 1; i < tokens.size(); ++i) {
    if (is_keyword(tokens[i]))
      continue;
    if (is_number(tokens[i]))
      warn_number_name(file, line_number, tokens, i);
    else
      warn_operator_in_name(file, line_number, tokens[i]);
  }
}

void watch_mechanism_lines() {
  mechanism_line_observer.reading_starts = forget_reaction_lines;
  mechanism_line_observer.line = warn_mechanism_line;
  // Adds a number to reaction_lines without running any of the text checks.
  mechanism_line_observer.reaction_line = [](int line_number) {
    reaction_lines.push_back(line_number);
  };
}

void warn_reactions_that_cannot_run() {
  if (!warnings_enabled)
    return;
  // Species by name, whether each is present (starts above 0 or is formed by a reaction that can
  // run), and the reactions that consume each.
  std::unordered_map<std::string, int> index;
  std::vector<char> present;
  for (ListNode* node = list_next(problem.species_list, nullptr); node != nullptr;
       node = list_next(problem.species_list, node)) {
    const auto* s = static_cast<const Species*>(node->element);
    // The position in present serves as the species' index, so every species must push exactly one
    // entry.
    index.emplace(s->name, static_cast<int>(present.size()));
    present.push_back(s->concentration != 0.0 ? 1 : 0);
  }
  std::vector<const Reaction*> reactions;
  for (ListNode* node = list_next(problem.reaction_list, nullptr); node != nullptr;
       node = list_next(problem.reaction_list, node)) {
    reactions.push_back(static_cast<const Reaction*>(node->element));
  }
  auto species_of = [&index](const ListNode* n) {
    const auto found = index.find(static_cast<const char*>(n->element));
    // A name outside the species list gives -1, and the loops below then neither wait for it nor
    // mark it as formed.
    return found == index.end() ? -1 : found->second;
  };
  // missing[r]: reactant entries of reaction r whose species is not present yet.
  std::vector<int> missing(reactions.size(), 0);
  std::vector<std::vector<int>> consumers(present.size());
  for (std::size_t r = 0; r < reactions.size(); ++r) {
    for (ListNode* n = list_next(reactions[r]->reactants, nullptr); n != nullptr;
         n = list_next(reactions[r]->reactants, n)) {
      const int s = species_of(n);
      if (s >= 0 && !present[static_cast<std::size_t>(s)]) {
        // Counted per entry: for A + A with A absent, missing is 2 and the reaction is filed twice
        // under A, so the two decrements later match.
        ++missing[r];
        consumers[static_cast<std::size_t>(s)].push_back(static_cast<int>(r));
      }
    }
  }
  // Runs the reactions that can run, forming their products, until nothing changes.
  std::vector<int> ready;
  for (std::size_t r = 0; r < reactions.size(); ++r) {
    // Reactions that lack nothing, including those without reactants, start the search.
    if (missing[r] == 0)
      ready.push_back(static_cast<int>(r));
  }
  while (!ready.empty()) {
    const auto r = static_cast<std::size_t>(ready.back());
    ready.pop_back();
    for (ListNode* n = list_next(reactions[r]->products, nullptr); n != nullptr;
         n = list_next(reactions[r]->products, n)) {
      const int s = species_of(n);
      if (s < 0 || present[static_cast<std::size_t>(s)])
        continue;
      // Marked before its consumers are updated, so each species is handled once and the loop must
      // end.
      present[static_cast<std::size_t>(s)] = 1;
      for (const int c : consumers[static_cast<std::size_t>(s)]) {
        // Reaches 0 once per reaction, so none is queued twice. With only A present, A --> B runs
        // first; B then takes B + B --> C from 2 to 0, and that reaction forms C in turn.
        if (--missing[static_cast<std::size_t>(c)] == 0)
          ready.push_back(c);
      }
    }
  }
  const char* file = problem.mechanism_file_name.c_str();
  for (std::size_t r = 0; r < reactions.size(); ++r) {
    if (missing[r] == 0)
      continue;
    // The reactant named first in the text is the last one stored.
    const char* absent = nullptr;
    for (ListNode* n = list_next(reactions[r]->reactants, nullptr); n != nullptr;
         n = list_next(reactions[r]->reactants, n)) {
      const int s = species_of(n);
      if (s >= 0 && !present[static_cast<std::size_t>(s)])
        absent = static_cast<const char*>(n->element);
    }
    warn(file, r < reaction_lines.size() ? reaction_lines[r] : 0,
         "this reaction can never run: %s starts at 0 and no reaction that can run forms it; "
         "give %s a starting concentration in %s, or add a reaction that forms it",
         absent, absent, problem.initial_values_file_name.c_str());
  }
}

void warn_fit_without_adjustable(const char* problem_file_name, int mode_word_line) {
  // Either an adjustable reaction or an adjustable named constant gives the fit something to
  // change, so both counts must be 0 before it warns.
  if (problem.run_mode != kFitMode || problem.adjustable_count > 0 ||
      mechanism_extras.adjustable_constant_count > 0)
    return;
  warn(problem_file_name, mode_word_line,
       "fit mode, but no reaction of %s is marked adjustable, so nothing is fitted; mark each "
       "rate constant to fit with * on its reaction line",
       problem.mechanism_file_name.c_str());
}
