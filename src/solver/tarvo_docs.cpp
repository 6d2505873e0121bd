// tarvo_docs.cpp — writes the manual page and the bash completion script of tarvo from its
// option table (usage.cpp); the build runs it, so both always match tarvo --help.
// Usage: tarvo_docs MAN_PAGE_FILE BASH_COMPLETION_FILE
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "solver/usage.h"

namespace {

// Writes one file with writer; false after a message on standard error when that fails.
bool write_file(const char* name, void (*writer)(std::FILE*)) {
  std::FILE* out = std::fopen(name, "w");
  if (out == nullptr) {
    std::fprintf(stderr, "tarvo_docs: could not open %s: %s\n", name, std::strerror(errno));
    return false;
  }
  writer(out);
  const bool written = std::ferror(out) == 0;
  if (std::fclose(out) != 0 || !written) {
    std::fprintf(stderr, "tarvo_docs: could not write %s\n", name);
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: tarvo_docs MAN_PAGE_FILE BASH_COMPLETION_FILE\n");
    return 2;
  }
  const bool man = write_file(argv[1], write_man_page);
  const bool completion = write_file(argv[2], write_bash_completion);
  return man && completion ? 0 : 1;
}
