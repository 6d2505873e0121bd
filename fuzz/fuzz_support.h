// fuzz_support.h — what every fuzz target shares: a scratch folder to run in, standard output
// sent nowhere, and writing the fuzzer's bytes to a file the readers then open by name.
#ifndef TARVO_FUZZ_SUPPORT_H
#define TARVO_FUZZ_SUPPORT_H

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

// Moves into a fresh scratch folder and sends standard output to /dev/null (the readers print
// there; only crashes, leaks and undefined behaviour matter here).
// The folder is made under $TMPDIR (default /tmp).
inline void fuzz_setup() {
  const char* tmp = std::getenv("TMPDIR");
  std::string folder =
      std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/tarvo-fuzz.XXXXXX";
  if (mkdtemp(folder.data()) == nullptr || chdir(folder.c_str()) != 0)
    std::abort();
  if (std::freopen("/dev/null", "w", stdout) == nullptr)
    std::abort();
}

// Writes size bytes to the file name in the scratch folder.
inline void write_file(const char* name, const std::uint8_t* data, std::size_t size) {
  std::FILE* f = std::fopen(name, "wb");
  if (f == nullptr)
    std::abort();
  if (size > 0 && std::fwrite(data, 1, size, f) != size)
    std::abort();
  std::fclose(f);
}

inline void write_file(const char* name, const std::string& text) {
  write_file(name, reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}

#endif
