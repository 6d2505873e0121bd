// results_text.cpp — value lines of the output file in the "%le" form, converted with
// std::to_chars at precision 6 (the same correctly rounded digits as printf's "%.6e") and written
// to the stream in large pieces.
#include "solver/run/results_text.h"

#include <charconv>
#include <cmath>
#include <cstring>

#include "solver/input/mechanism.h"

namespace {

// format_significant with the end of out's room given: kLeMaxChars for seven digits.
int format_scientific(double value, int digits, char* out, int room) {
  // to_chars spells the non-finite values as printf does too; they are written here so that the
  // "-nan" of a NaN with its sign bit does not depend on the library.
  if (std::isnan(value) || std::isinf(value)) {
    const char* text =
        std::isnan(value) ? (std::signbit(value) ? "-nan" : "nan") : (value < 0 ? "-inf" : "inf");
    const int length = static_cast<int>(std::strlen(text));
    std::memcpy(out, text, static_cast<std::size_t>(length));
    return length;
  }
  const std::to_chars_result result =
      std::to_chars(out, out + room, value, std::chars_format::scientific, digits - 1);
  return static_cast<int>(result.ptr - out);
}

}  // namespace

int format_le(double value, char* out) {
  return format_scientific(value, 7, out, kLeMaxChars);
}

int format_significant(double value, int digits, char* out) {
  return format_scientific(value, digits, out, kSignificantMaxChars);
}

bool write_value_line(std::FILE* out, List species, double t) {
  // Text is gathered in a buffer on the stack and handed to the stream whenever the next number
  // might not fit.
  char buffer[4096];
  constexpr std::size_t kRoom = sizeof buffer - (kLeMaxChars + 1);
  std::size_t used = static_cast<std::size_t>(format_le(t, buffer));
  buffer[used++] = ' ';
  bool written = true;
  for (ListNode* node = list_next(species, nullptr); node != nullptr;
       node = list_next(species, node)) {
    if (used > kRoom) {
      written = std::fwrite(buffer, 1, used, out) == used && written;
      used = 0;
    }
    const double c = static_cast<const Species*>(node->element)->concentration;
    used += static_cast<std::size_t>(format_le(c, buffer + used));
    buffer[used++] = node->next != nullptr ? ' ' : '\n';
  }
  return std::fwrite(buffer, 1, used, out) == used && written;
}

bool write_number_line(std::FILE* out, double t, const double* values, int count, int digits,
                       char separator) {
  char buffer[4096];
  constexpr std::size_t kRoom = sizeof buffer - (kSignificantMaxChars + 1);
  std::size_t used = static_cast<std::size_t>(format_significant(t, digits, buffer));
  buffer[used++] = count > 0 ? separator : '\n';
  bool written = true;
  for (int k = 0; k < count; k++) {
    if (used > kRoom) {
      written = std::fwrite(buffer, 1, used, out) == used && written;
      used = 0;
    }
    used += static_cast<std::size_t>(format_significant(values[k], digits, buffer + used));
    buffer[used++] = k + 1 < count ? separator : '\n';
  }
  return std::fwrite(buffer, 1, used, out) == used && written;
}
