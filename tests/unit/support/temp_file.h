// temp_file.h — writing a small input file into the test's temporary folder.
#ifndef TARVO_TESTS_TEMP_FILE_H
#define TARVO_TESTS_TEMP_FILE_H

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

// Writes content (bytes as given) to a file of that name in the temporary folder; returns its path.
inline std::string write_temp_file(const std::string& name, const std::string& content) {
  const std::string path = testing::TempDir() + name;
  std::FILE* f = std::fopen(path.c_str(), "wb");
  std::fwrite(content.data(), 1, content.size(), f);
  std::fclose(f);
  return path;
}

#endif
