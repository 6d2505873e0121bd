// text_input.h — the small reading steps the input files share: white space, words and the
// byte-order mark.
#ifndef TARVO_TEXT_INPUT_H
#define TARVO_TEXT_INPUT_H

#include <cstdio>
#include <optional>
#include <string>

// Skips white space (as isspace says); returns the first other byte, pushed back, or EOF.
int skip_space(std::FILE* stream);

// Skips a UTF-8 byte-order mark (EF BB BF) at the very start of stream; any other start is left
// unread. Call right after opening.
void skip_byte_order_mark(std::FILE* stream);

// Reads one word (a maximal run of non-white-space bytes, of any length) from stream, skipping
// white space before and after it. Empty when the stream ends before a word.
std::optional<std::string> read_word(std::FILE* stream);

#endif
