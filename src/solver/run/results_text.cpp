// results_text.cpp — value lines of the output file in the "%le" form, converted with
// std::to_chars at precision 6 (the same correctly rounded digits as printf's "%.6e") and written
// to the stream in large pieces.
#include "solver/run/results_text.h"

#include <charconv>
#include <cmath>
#include <cstring>

#include "solver/input/mechanism.h"

int format_le(double value, char* out) {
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
      std::to_chars(out, out + kLeMaxChars, value, std::chars_format::scientific, 6);
  return static_cast<int>(result.ptr - out);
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
