// plot_canvas.cpp — the series styles every figure shares, and text made safe for every
// drawing surface.
#include "solver/plot/plot_canvas.h"

#include <charconv>
#include <system_error>

namespace {

// The Okabe-Ito colours without the yellow: told apart with the common colour-vision
// deficiencies. Lines beyond the seventh are told apart by dashes as well.
constexpr Rgb kPalette[] = {{0xE6, 0x9F, 0x00}, {0x56, 0xB4, 0xE9}, {0x00, 0x9E, 0x73},
                            {0x00, 0x72, 0xB2}, {0xD5, 0x5E, 0x00}, {0xCC, 0x79, 0xA7},
                            {0x00, 0x00, 0x00}};
// Must equal the number of entries in kPalette, as it bounds the index into it and sets when the
// dashes change.
constexpr int kPaletteSize = 7;
// Alternating lengths of dash and gap; the empty first pattern is a solid line.
const std::vector<double> kDashes[] = {{}, {7, 3}, {2, 2}, {9, 3, 2, 3}};
constexpr int kDashCount = 4;

// Appends a code point as one to four UTF-8 bytes: the lead byte carries the length and the top
// bits, each later byte six more. U+2026 becomes E2 80 A6.
void append_code_point(std::string* out, unsigned cp) {
  if (cp < 0x80) {
    out->push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out->push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out->push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Decodes the UTF-8 sequence at text[*pos] and advances *pos past it. A byte that starts no
// valid sequence (overlong forms and surrogates included) gives U+FFFD and advances by one.
unsigned next_code_point(const std::string& text, std::size_t* pos) {
  // Through unsigned char, because a plain char may be signed and bytes from 0x80 up would then
  // compare as negative.
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned lead = byte(*pos);
  int length = 0;
  unsigned cp = 0;
  unsigned smallest = 0;
  if (lead < 0x80) {
    *pos += 1;
    return lead;
  } else if (lead >= 0xC2 && lead <= 0xDF) {
    // smallest is the least value that needs this length, used below to reject overlong forms. C0
    // and C1 are left out of the range because they could only start such forms.
    length = 2, cp = lead & 0x1F, smallest = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3, cp = lead & 0x0F, smallest = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4, cp = lead & 0x07, smallest = 0x10000;
  } else {
    *pos += 1;
    return 0xFFFD;
  }
  // The sequence is cut off by the end of the text; checking here keeps the loop below from
  // reading past it.
  if (*pos + static_cast<std::size_t>(length) > text.size()) {
    *pos += 1;
    return 0xFFFD;
  }
  for (int i = 1; i < length; ++i) {
    const unsigned c = byte(*pos + static_cast<std::size_t>(i));
    // Advancing by one byte keeps what follows: E2 41 42 gives U+FFFD, then A and B.
    if ((c & 0xC0) != 0x80) {
      *pos += 1;
      return 0xFFFD;
    }
    cp = (cp << 6) | (c & 0x3F);
  }
  // These can be judged only on the assembled value: E0 80 80 decodes to 0, below 0x800, and ED A0
  // 80 to the surrogate U+D800.
  if (cp < smallest || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    *pos += 1;
    return 0xFFFD;
  }
  *pos += static_cast<std::size_t>(length);
  return cp;
}

}  // namespace

Rgb series_colour(int index) {
  // Negative indices count as 0, and the colours repeat from index 7.
  return kPalette[(index < 0 ? 0 : index) % kPaletteSize];
}

std::vector<double> series_dashes(int index) {
  // The pattern changes once per full round of colours: index 9 has the third colour and dashes of
  // 7 and 3. Colour and dash together repeat after 28 series.
  return kDashes[((index < 0 ? 0 : index) / kPaletteSize) % kDashCount];
}

int series_palette_size() {
  return kPaletteSize;
}

std::string clean_text(const std::string& text, std::size_t max_length) {
  std::string out;
  std::size_t pos = 0;
  std::size_t count = 0;
  while (pos < text.size()) {
    // Tested only while input remains, so a text of exactly max_length code points gets no
    // ellipsis; a longer one ends up one code point over the limit.
    if (count == max_length) {
      append_code_point(&out, 0x2026);
      break;
    }
    unsigned cp = next_code_point(text, &pos);
    ++count;
    if (cp == '\t' || cp == '\n' || cp == '\r')
      cp = ' ';
    // XML 1.0 does not allow these controls and noncharacters, apart from 0x7F. Replacing a zero
    // byte also keeps the text whole when it is passed on as a C string.
    if (cp < 0x20 || cp == 0x7F || cp == 0xFFFE || cp == 0xFFFF)
      cp = 0xFFFD;
    append_code_point(&out, cp);
  }
  return out;
}

// precision counts significant digits, and to_chars ignores the locale, so the decimal separator
// is always a point.
std::string format_real(double v, int precision) {
  char buffer[64];
  const auto result =
      std::to_chars(buffer, buffer + sizeof buffer, v, std::chars_format::general, precision);
  if (result.ec != std::errc())
    return "nan";
  return std::string(buffer, result.ptr);
}

std::string format_coordinate(double v) {
  char buffer[64];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, v, std::chars_format::fixed, 2);
  if (result.ec != std::errc())
    return "0";
  std::string text(buffer, result.ptr);
  // Two decimals are always written, so for finite values the trimming stops at the point at the
  // latest: 12.50 becomes 12.5, and 100.00 becomes 100, not 1.
  while (!text.empty() && text.back() == '0')
    text.pop_back();
  if (!text.empty() && text.back() == '.')
    text.pop_back();
  // A small negative value such as -0.001 is written as -0.00 and trimmed to -0.
  if (text == "-0")
    text = "0";
  return text;
}
