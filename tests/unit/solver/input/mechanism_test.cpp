// mechanism_test.cpp — the reaction-line tokeniser, the rate-constant conversion, the species
// list order and numbering, and the mechanism file reader's line handling.
#include "solver/input/mechanism.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "solver/input/fatal.h"
#include "solver/input/problem.h"
#include "support/temp_file.h"

namespace {

std::vector<std::string> names_of(List names) {
  std::vector<std::string> out;
  for (ListNode* n = list_next(names, nullptr); n != nullptr; n = list_next(names, n)) {
    out.emplace_back(static_cast<const char*>(n->element));
  }
  return out;
}

// The species list of a mechanism given as reaction lines, as (name, index) pairs in list order.
std::vector<std::pair<std::string, int>> species_of(const std::vector<std::string>& lines) {
  List reactions = nullptr;
  for (const std::string& line : lines) {
    EXPECT_EQ(list_append(&reactions, parse_reaction(line.c_str())), 0);
  }
  List species = build_species_list(reactions);
  std::vector<std::pair<std::string, int>> out;
  for (ListNode* n = list_next(species, nullptr); n != nullptr; n = list_next(species, n)) {
    const Species* s = static_cast<const Species*>(n->element);
    out.emplace_back(s->name, s->index);
    EXPECT_EQ(s->concentration, 0.0);
    EXPECT_EQ(s->initial_concentration, 0.0);
    EXPECT_EQ(s->rate_of_change, 0.0);
  }
  list_destroy(&species, species_release);
  list_destroy(&reactions, reaction_release);
  return out;
}

struct TokeniserCase {
  const char* line;
  double rate_constant;
  std::vector<std::string> reactants;  // stored order: the reverse of the text
  std::vector<std::string> products;
  bool adjustable;
};

}  // namespace

// Each reaction line gives the rate constant, name lists and mark that the line syntax defines.
TEST(Mechanism, TokeniserTable) {
  const std::vector<TokeniserCase> cases = {
      {"1.0e-3 A + B --> P", 1.0e-3, {"B", "A"}, {"P"}, false},
      {"2.5 P --> Q + Q *", 2.5, {"P"}, {"Q", "Q"}, true},
      {"1.0 A + B --> P + Q", 1.0, {"B", "A"}, {"Q", "P"}, false},
      // Without a rate constant the first name is taken as one and reads as 0.0.
      {"A --> B", 0.0, {}, {"B"}, false},
      // "-->" acts only as a token of its own; here it is inside a name.
      {"1.0 A-->B", 1.0, {"A-->B"}, {}, false},
      {"1 A + A --> B", 1.0, {"A", "A"}, {"B"}, false},
      {"3 * A --> B *", 3.0, {"A"}, {"B"}, true},
      {"1 A --> --> B", 1.0, {"A"}, {"B"}, false},
      {"-->", 0.0, {}, {}, false},
      {"7 --> B", 7.0, {}, {"B"}, false},
      {"7 A -->", 7.0, {"A"}, {}, false},
      // Only blanks and tabs separate; runs of them count once; "+" is skipped anywhere.
      {"\t 4\t\tA  +\tB\t-->  C ", 4.0, {"B", "A"}, {"C"}, false},
      {"2 A+B, --> 2A", 2.0, {"A+B,"}, {"2A"}, false},
      {"1 + A + --> + B +", 1.0, {"A"}, {"B"}, false},
      // A carriage return is part of the last token.
      {"5 A --> B\r", 5.0, {"A"}, {"B\r"}, false},
      // Names are case-sensitive and "@" is an ordinary byte of a name.
      {"1 a + A --> R@", 1.0, {"A", "a"}, {"R@"}, false},
      {"0x10 A --> B", 0.0, {"A"}, {"B"}, false},
      {"inf A --> B", 0.0, {"A"}, {"B"}, false},
      {"-2.5E+2x A --> B", -250.0, {"A"}, {"B"}, false},
  };
  for (const TokeniserCase& c : cases) {
    SCOPED_TRACE(std::string("line: ") + c.line);
    problem.adjustable_count = 0;
    Reaction* r = parse_reaction(c.line);
    EXPECT_EQ(r->rate_constant, c.rate_constant);
    EXPECT_EQ(r->rate, 0.0);
    EXPECT_EQ(names_of(r->reactants), c.reactants);
    EXPECT_EQ(names_of(r->products), c.products);
    EXPECT_EQ(r->adjustable_index, c.adjustable ? 1 : 0);
    EXPECT_EQ(problem.adjustable_count, c.adjustable ? 1 : 0);
    reaction_release(r);
  }
}

// Adjustable reactions are numbered 1, 2, 3 in file order; fixed ones keep 0.
TEST(Mechanism, AdjustableIndicesFollowFileOrder) {
  problem.adjustable_count = 0;
  const char* lines[] = {"1 A --> B *", "2 B --> C", "3 * C --> D *", "4 D --> E *"};
  const int expected[] = {1, 0, 2, 3};
  for (int i = 0; i < 4; i++) {
    Reaction* r = parse_reaction(lines[i]);
    EXPECT_EQ(r->adjustable_index, expected[i]) << lines[i];
    reaction_release(r);
  }
  EXPECT_EQ(problem.adjustable_count, 3);
}

// The decimal conversion takes only a decimal prefix; no prefix gives 0.0.
TEST(Mechanism, RateConstantConversionTable) {
  const std::vector<std::pair<const char*, double>> cases = {
      {"1.5e-3", 1.5e-3},    {"1e", 1.0},         {"1e+", 1.0},    {"2E3", 2000.0},
      {".5", 0.5},           {"5.", 5.0},         {".", 0.0},      {"-", 0.0},
      {"+3", 3.0},           {"  7", 7.0},        {"12abc", 12.0}, {"nan", 0.0},
      {"inf", 0.0},          {"0x10", 0.0},       {"e5", 0.0},     {"1e400", HUGE_VAL},
      {"-1e400", -HUGE_VAL}, {"3.25e-1x", 0.325},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(parse_decimal(text), expected) << "text: \"" << text << "\"";
  }
  EXPECT_TRUE(std::signbit(parse_decimal("-0"))) << "a negative zero keeps its sign";
}

// Names compare byte for byte (unsigned), case included; 0 only for identical names.
TEST(Mechanism, SpeciesNameCompare) {
  char name[] = "Ab";
  Species s{name, 0.0, 0.0, 0.0, 1};
  EXPECT_EQ(species_name_compare("Ab", &s), 0);
  EXPECT_NE(species_name_compare("ab", &s), 0);
  EXPECT_NE(species_name_compare("A", &s), 0);
  EXPECT_NE(species_name_compare("Abc", &s), 0);
  EXPECT_GT(species_name_compare("A\xe9", &s), 0) << "bytes are compared as unsigned";
}

// The species list: names without "@" most recently first-seen first, then "@" names in
// first-seen order; indices are the final positions.
TEST(Mechanism, SpeciesOrderAndIndices) {
  using Order = std::vector<std::pair<std::string, int>>;
  // Visit order B, A, P, P, R@, Q.
  EXPECT_EQ(species_of({"1.0 A + B --> P", "2.0 P --> Q + R@"}),
            (Order{{"Q", 1}, {"P", 2}, {"A", 3}, {"B", 4}, {"R@", 5}}));
  // A product-only name is a species; A + A gives one species.
  EXPECT_EQ(species_of({"1 A + A --> B"}), (Order{{"B", 1}, {"A", 2}}));
  // Case and the marker make distinct names; visit a, A, R@, R.
  EXPECT_EQ(species_of({"1 A + a --> R + R@"}), (Order{{"R", 1}, {"A", 2}, {"a", 3}, {"R@", 4}}));
  // Several "@" names keep first-seen order at the tail; visit Y, X@, W, Z@, then V.
  EXPECT_EQ(species_of({"1 X@ + Y --> Z@ + W", "2 W --> V"}),
            (Order{{"V", 1}, {"W", 2}, {"Y", 3}, {"X@", 4}, {"Z@", 5}}));
  EXPECT_EQ(species_of({}), Order{});
  EXPECT_EQ(species_of({"1 -->"}), Order{});
}

// The species list of a large random mechanism, many names repeated on both sides and some with
// '@', equals the construction written out plainly: every visited name searched for in the
// names made so far, new plain names put first, new '@' names last. The name index finds, for
// every name and for misses, what list_find finds.
TEST(Mechanism, SpeciesOrderOfARandomMechanismWithRepeatedNames) {
  std::mt19937 rng(2029);
  std::uniform_int_distribution<int> pool(0, 399);
  std::uniform_int_distribution<int> entries(0, 4);
  std::uniform_int_distribution<int> marker(0, 9);
  const auto random_name = [&] {
    const int k = pool(rng);
    return (marker(rng) == 0 ? "M" + std::to_string(k) + "@" : "S" + std::to_string(k));
  };
  std::vector<std::string> lines;
  for (int r = 0; r < 3000; r++) {
    std::string line = "1.5";
    const int reactants = entries(rng);
    for (int e = 0; e < reactants; e++)
      line += (e > 0 ? " + " : " ") + random_name();
    line += " -->";
    const int products = entries(rng);
    for (int e = 0; e < products; e++)
      line += (e > 0 ? " + " : " ") + random_name();
    lines.push_back(line);
  }

  // The plain construction, from the stored name lists of the parsed reactions.
  List reactions = nullptr;
  for (const std::string& line : lines)
    ASSERT_EQ(list_append(&reactions, parse_reaction(line.c_str())), 0);
  std::vector<std::string> plain;
  std::vector<std::string> marked;
  for (ListNode* r = list_next(reactions, nullptr); r != nullptr; r = list_next(reactions, r)) {
    const Reaction* reaction = static_cast<const Reaction*>(r->element);
    for (List side : {reaction->reactants, reaction->products}) {
      for (const std::string& name : names_of(side)) {
        bool seen = false;
        for (const std::string& made : plain)
          seen = seen || made == name;
        for (const std::string& made : marked)
          seen = seen || made == name;
        if (seen)
          continue;
        if (name.find('@') != std::string::npos)
          marked.push_back(name);
        else
          plain.insert(plain.begin(), name);
      }
    }
  }
  std::vector<std::pair<std::string, int>> expected;
  for (const std::vector<std::string>* part : {&plain, &marked}) {
    for (const std::string& name : *part)
      expected.emplace_back(name, static_cast<int>(expected.size()) + 1);
  }
  ASSERT_GT(marked.size(), 10u);
  EXPECT_EQ(species_of(lines), expected);

  List species = build_species_list(reactions);
  const SpeciesNameIndex index(species);
  for (const auto& [name, position] : expected) {
    ListNode* found = nullptr;
    ASSERT_EQ(list_find(species, name.c_str(), species_name_compare, &found), 0);
    EXPECT_EQ(index.find(name.c_str()), found->element) << name;
    EXPECT_EQ(index.find(name.c_str())->index, position) << name;
  }
  for (const char* missing : {"", "S", "s1", "S1@", "M1", "S1 ", "S400x"})
    EXPECT_EQ(index.find(missing), nullptr) << missing;
  list_destroy(&species, species_release);
  list_destroy(&reactions, reaction_release);
}

// On a list holding one name twice (never made by build_species_list, but possible by hand), the
// index gives the first, as list_find does.
TEST(Mechanism, NameIndexTakesTheFirstOfEqualNames) {
  char first_name[] = "A";
  char second_name[] = "A";
  Species first{first_name, 0.0, 0.0, 0.0, 1};
  Species second{second_name, 0.0, 0.0, 0.0, 2};
  List species = nullptr;
  ASSERT_EQ(list_append(&species, &first), 0);
  ASSERT_EQ(list_append(&species, &second), 0);
  EXPECT_EQ(SpeciesNameIndex(species).find("A"), &first);
  list_destroy(&species, nullptr);
}

// Lines of any length are read whole: a long comment is echoed once, a long reaction is one
// reaction; a last line without a line end keeps all its characters.
TEST(Mechanism, ReaderTakesLongLinesWhole) {
  const std::string comment(3000, 'c');
  std::string reaction = "1.5";
  for (int i = 0; i < 400; i++)
    reaction += " + S" + std::to_string(i);
  reaction += " --> P";
  problem.mechanism_file_name = write_temp_file(
      "long_mech.txt", comment + "\n" + reaction + "\n\n2 P --> Q\ntitle\r\n1 Q --> R");
  problem.adjustable_count = 0;
  testing::internal::CaptureStdout();
  List reactions = read_mechanism();
  const std::string echoed = testing::internal::GetCapturedStdout();
  EXPECT_EQ(echoed, "::" + comment + "\n::\n::title\n");  // the CR belongs to the line end
  ASSERT_EQ(list_count(reactions), 3);
  const Reaction* first = static_cast<const Reaction*>(reactions->element);
  EXPECT_EQ(first->rate_constant, 1.5);
  EXPECT_EQ(list_count(first->reactants), 400);
  EXPECT_STREQ(static_cast<const char*>(first->reactants->element), "S399");
  const Reaction* last = static_cast<const Reaction*>(reactions->next->next->element);
  EXPECT_EQ(names_of(last->products), std::vector<std::string>{"R"});
  list_destroy(&reactions, reaction_release);
}

// An unopenable mechanism file is reported like the problem file and ends the run with 1.
TEST(Mechanism, ReaderRejectsMissingFile) {
  problem.mechanism_file_name = testing::TempDir() + "no_such_mech.txt";
  testing::internal::CaptureStdout();
  try {
    read_mechanism();
    ADD_FAILURE() << "read_mechanism returned";
  } catch (const FatalExit& fatal) {
    EXPECT_EQ(fatal.status, 1);
  }
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            " could not open " + problem.mechanism_file_name + "\n");
}

// CRLF line ends, a last line ending in CR and a byte-order mark: the CR belongs to the line end
// (no "B\r" species, no CR in an echo) and the mark to no token (the rate constant stays 2).
TEST(Mechanism, ReaderDropsCarriageReturnsAndByteOrderMark) {
  problem.mechanism_file_name = write_temp_file("crlf_mech.txt",
                                                "\xEF\xBB\xBF"
                                                "2 A --> B\r\ntitle\r\n3 B --> C\r\n1 C --> B\r");
  problem.adjustable_count = 0;
  testing::internal::CaptureStdout();
  List reactions = read_mechanism();
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "::title\n");
  ASSERT_EQ(list_count(reactions), 3);
  const Reaction* first = static_cast<const Reaction*>(reactions->element);
  EXPECT_EQ(first->rate_constant, 2.0);
  EXPECT_EQ(names_of(first->products), std::vector<std::string>{"B"});
  List species = build_species_list(reactions);
  EXPECT_EQ(list_count(species), 3);
  list_destroy(&species, species_release);
  list_destroy(&reactions, reaction_release);
}

// A rate constant that converts to an infinity ends the run with the line and the whole first
// token; "inf" and "nan" are still 0.0 and taken, and 1e308 is finite.
TEST(Mechanism, ReaderRejectsInfiniteRateConstant) {
  struct Case {
    const char* text;
    const char* message;  // after " could not use mechanism file NAME: "; empty: accepted
  };
  const Case cases[] = {
      {"1 A --> B\n1e400 B --> C\n", "line 2: the rate constant 1e400 is not a finite number"},
      {"c\n\n-2e308x A --> B\n", "line 3: the rate constant -2e308x is not a finite number"},
      {"inf A --> B\nnan B --> C\n1e308 C --> D\n", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    problem.mechanism_file_name = write_temp_file("inf_mech.txt", c.text);
    problem.adjustable_count = 0;
    testing::internal::CaptureStdout();
    std::string out;
    try {
      List reactions = read_mechanism();
      out = testing::internal::GetCapturedStdout();
      list_destroy(&reactions, reaction_release);
      EXPECT_STREQ(c.message, "") << "accepted";
    } catch (const FatalExit& fatal) {
      out = testing::internal::GetCapturedStdout();
      EXPECT_EQ(fatal.status, 1);
      EXPECT_EQ(
          out.substr(out.find(" could")),
          " could not use mechanism file " + problem.mechanism_file_name + ": " + c.message + "\n");
    }
  }
}

// Found by fuzzing: a file ending in "\n\r" has a last line that is only a carriage return, which
// belongs to the line end; the line is empty and is echoed as "::" alone.
TEST(Mechanism, ReaderTakesALastLineOfOnlyACarriageReturn) {
  problem.mechanism_file_name = write_temp_file("cr_last_mech.txt", "1 A --> B\n\r");
  problem.adjustable_count = 0;
  testing::internal::CaptureStdout();
  List reactions = read_mechanism();
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "::");
  EXPECT_EQ(list_count(reactions), 1);
  list_destroy(&reactions, reaction_release);
}
