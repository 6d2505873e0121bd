// text_input.cpp — the small reading steps the input files share: white space, words and the
// byte-order mark.
#include "solver/input/text_input.h"

#include <cctype>

int skip_space(std::FILE* stream) {
  int c;
  while ((c = std::getc(stream)) != EOF && std::isspace(c)) {
  }
  if (c != EOF)
    std::ungetc(c, stream);
  return c;
}

void skip_byte_order_mark(std::FILE* stream) {
  const int c0 = std::getc(stream);
  if (c0 == 0xEF) {
    const int c1 = std::getc(stream);
    if (c1 == 0xBB) {
      const int c2 = std::getc(stream);
      if (c2 == 0xBF)
        return;
      if (c2 != EOF)
        std::ungetc(c2, stream);
    }
    // Not a byte-order mark: go back to the start (text files here are seekable; a stream that
    // is not keeps what could be pushed back).
    if (std::fseek(stream, 0, SEEK_SET) == 0)
      return;
    if (c1 != EOF)
      std::ungetc(c1, stream);
    return;
  }
  if (c0 != EOF)
    std::ungetc(c0, stream);
}

std::optional<std::string> read_word(std::FILE* stream) {
  if (skip_space(stream) == EOF)
    return std::nullopt;
  std::string word;
  int c;
  while ((c = std::getc(stream)) != EOF && !std::isspace(c))
    word.push_back(static_cast<char>(c));
  if (c != EOF)
    skip_space(stream);
  return word;
}
