// fuzz_support.h — what every fuzz target shares: a scratch folder to work in, standard output
// sent nowhere, and writing the fuzzer's bytes to a file the readers then open by name.
#ifndef TARVO_FUZZ_SUPPORT_H
#define TARVO_FUZZ_SUPPORT_H

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

// The scratch folder the inputs are written to, made once under $TMPDIR (default /tmp).
inline std::string& scratch_folder() {
  static std::string folder;
  return folder;
}

// Makes the scratch folder and sends standard output to /dev/null (the readers print there; only
// crashes, leaks and undefined behaviour matter here).
inline void fuzz_setup() {
  const char* tmp = std::getenv("TMPDIR");
  std::string folder =
      std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/tarvo-fuzz.XXXXXX";
  if (mkdtemp(folder.data()) == nullptr)
    std::abort();
  scratch_folder() = folder;
  if (std::freopen("/dev/null", "w", stdout) == nullptr)
    std::abort();
}

// Works in the scratch folder for one input, so that the files are named as a user names them
// (relative to the current folder), and goes back afterwards, so that the fuzzer's own relative
// corpus and artifact paths keep their meaning.
class InScratch {
 public:
  InScratch() {
    if (getcwd(back_, sizeof back_) == nullptr || chdir(scratch_folder().c_str()) != 0)
      std::abort();
  }
  ~InScratch() {
    if (chdir(back_) != 0)
      std::abort();
  }
  InScratch(const InScratch&) = delete;
  InScratch& operator=(const InScratch&) = delete;

 private:
  char back_[4096];
};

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
