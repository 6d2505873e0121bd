// results_text_test.cpp — the value lines of the output file: every number as printf's "%le"
// prints it (the C library is the rule here), and whole lines as the format strings make them.
#include "solver/run/results_text.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "solver/input/mechanism.h"

namespace {

std::string printf_le(double v) {
  char text[64];
  std::snprintf(text, sizeof text, "%le", v);
  return text;
}

std::string format_le_text(double v) {
  char text[kLeMaxChars + 8];
  const int length = format_le(v, text);
  return std::string(text, static_cast<std::size_t>(length));
}

double from_bits(std::uint64_t bits) {
  double v;
  std::memcpy(&v, &bits, sizeof v);
  return v;
}

}  // namespace

// The cases where the text has a special form: signed zeros and NaNs, infinities, the exponent's
// width and sign, denormals, rounding that carries into the exponent, and exact ties (which
// round to even).
TEST(ResultsText, SpecialValuesAsPrintfWritesThem) {
  const double cases[] = {0.0,
                          -0.0,
                          std::numeric_limits<double>::quiet_NaN(),
                          -std::numeric_limits<double>::quiet_NaN(),
                          from_bits(0x7ff0000000000001ULL),  // signalling NaN
                          from_bits(0xfff8000000000123ULL),  // negative NaN with a payload
                          std::numeric_limits<double>::infinity(),
                          -std::numeric_limits<double>::infinity(),
                          1.0,
                          -1.0,
                          0.25,
                          1e-5,
                          1e100,
                          -1e-100,
                          1e-300,
                          std::numeric_limits<double>::max(),
                          -std::numeric_limits<double>::max(),
                          std::numeric_limits<double>::min(),
                          std::numeric_limits<double>::denorm_min(),
                          -std::numeric_limits<double>::denorm_min(),
                          2.2250738585072009e-308,  // largest denormal
                          9.9999995,                // rounds up into the next decade
                          9.9999994999999,
                          999999.95,
                          1234567.5,  // tie at the seventh digit: up to the even 8
                          1234568.5,  // tie: stays at the even 8
                          12345685.0,
                          0.5,
                          4.0e2,
                          1.0e10,
                          -3.0e-10};
  for (double v : cases)
    EXPECT_EQ(format_le_text(v), printf_le(v)) << "bits of the case: " << std::hexfloat << v;
  EXPECT_EQ(format_le_text(-std::numeric_limits<double>::quiet_NaN()), "-nan");
  EXPECT_EQ(format_le_text(-std::numeric_limits<double>::max()).size(),
            static_cast<std::size_t>(kLeMaxChars));
}

// Random numbers of three kinds: any bit pattern (NaNs, denormals, every exponent), values of
// the sizes concentrations have, and dyadic fractions of integers (many exact ties).
TEST(ResultsText, RandomValuesAsPrintfWritesThem) {
  std::mt19937_64 random(20261224);
  int mismatches = 0;
  for (int i = 0; i < 300000 && mismatches < 5; i++) {
    double v;
    switch (i % 3) {
      case 0:
        v = from_bits(random());
        break;
      case 1:
        v = std::ldexp(static_cast<double>(random() >> 11), static_cast<int>(random() % 160) - 180);
        break;
      default:
        v = static_cast<double>(static_cast<std::int64_t>(random() % 2000000000) - 1000000000) /
            static_cast<double>(1ULL << (random() % 24));
        break;
    }
    const std::string expected = printf_le(v);
    const std::string actual = format_le_text(v);
    if (actual != expected) {
      ADD_FAILURE() << std::hexfloat << v << ": expected " << expected << ", got " << actual;
      mismatches++;
    }
  }
}

namespace {

// Species records with the given concentrations, in list order.
struct SpeciesTable {
  std::vector<Species> records;
  List list = nullptr;
  explicit SpeciesTable(const std::vector<double>& concentrations)
      : records(concentrations.size()) {
    for (std::size_t i = 0; i < records.size(); i++) {
      records[i].concentration = concentrations[i];
      list_append(&list, &records[i]);
    }
  }
  ~SpeciesTable() { list_destroy(&list, nullptr); }
};

// The line as the format strings "%le " and "%le\n" make it.
std::string printf_line(double t, const std::vector<double>& concentrations) {
  std::string line = printf_le(t) + " ";
  for (std::size_t i = 0; i < concentrations.size(); i++)
    line += printf_le(concentrations[i]) + (i + 1 < concentrations.size() ? " " : "\n");
  return line;
}

std::string written_line(double t, const SpeciesTable& table, bool* ok) {
  std::FILE* stream = std::tmpfile();
  *ok = write_value_line(stream, table.list, t);
  std::string text(static_cast<std::size_t>(std::ftell(stream)), '\0');
  std::rewind(stream);
  const std::size_t got = std::fread(text.data(), 1, text.size(), stream);
  text.resize(got);
  std::fclose(stream);
  return text;
}

}  // namespace

// One species, a few, and lines far longer than the routine's buffer (so it is handed on in
// pieces): the bytes are those of the format strings.
TEST(ResultsText, LinesAsTheFormatStringsMakeThem) {
  std::mt19937_64 random(7);
  for (std::size_t count : {1, 3, 290, 315, 1000}) {
    std::vector<double> concentrations(count);
    for (double& c : concentrations)
      c = std::ldexp(static_cast<double>(random() >> 11), static_cast<int>(random() % 60) - 80) *
          (random() % 5 == 0 ? -1.0 : 1.0);
    if (count > 1)
      concentrations[1] = -std::numeric_limits<double>::quiet_NaN();
    SpeciesTable table(concentrations);
    bool ok = false;
    EXPECT_EQ(written_line(-2.5e-3, table, &ok), printf_line(-2.5e-3, concentrations))
        << count << " species";
    EXPECT_TRUE(ok);
  }
}

// A stream that cannot take the bytes makes the routine report the failure.
TEST(ResultsText, FailedWriteIsReported) {
  std::FILE* full = std::fopen("/dev/full", "w");
  if (full == nullptr)
    GTEST_SKIP() << "/dev/full is not available";
  std::setvbuf(full, nullptr, _IONBF, 0);
  SpeciesTable table(std::vector<double>(500, 1.0));
  EXPECT_FALSE(write_value_line(full, table.list, 0.0));
  std::fclose(full);
}

// Every digit count the output file allows gives printf's "%.*le" text with precision
// digits - 1, on values whose rounding is delicate at some count (ties, carries into the next
// decade, the ends of the range) and on random bit patterns.
TEST(ResultsText, SignificantDigitsAsPrintfWritesThem) {
  std::vector<double> values = {0.0,
                                -0.0,
                                1.0,
                                0.25,
                                9.9999995,
                                0.95,
                                0.5,
                                1.25,
                                2.5,
                                1234567.5,
                                123456789012345678.0,
                                1e-300,
                                -1e300,
                                std::numeric_limits<double>::max(),
                                std::numeric_limits<double>::denorm_min(),
                                -std::numeric_limits<double>::infinity(),
                                -std::numeric_limits<double>::quiet_NaN()};
  std::mt19937_64 bits(7);
  for (int i = 0; i < 2000; i++) {
    const double v = from_bits(bits());
    if (!std::isnan(v))
      values.push_back(v);
  }
  for (int digits = 1; digits <= kMaxSignificantDigits; digits++) {
    for (const double v : values) {
      char expected[64];
      std::snprintf(expected, sizeof expected, "%.*le", digits - 1, v);
      char text[kSignificantMaxChars];
      const int length = format_significant(v, digits, text);
      ASSERT_EQ(std::string(text, static_cast<std::size_t>(length)), expected)
          << digits << " digits of " << std::hexfloat << v;
    }
  }
  char longest[kSignificantMaxChars];
  EXPECT_EQ(format_significant(-std::numeric_limits<double>::max(), 17, longest),
            kSignificantMaxChars);
}
