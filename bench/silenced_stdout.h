// silenced_stdout.h — standard output sent to /dev/null while a SilencedStdout lives, for
// benchmarks that run the program's readers and integrations, which print as they go.
#ifndef TARVO_BENCH_SILENCED_STDOUT_H
#define TARVO_BENCH_SILENCED_STDOUT_H

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

class SilencedStdout {
 public:
  SilencedStdout() {
    std::fflush(stdout);
    saved_ = dup(1);
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    close(null);
  }
  ~SilencedStdout() {
    std::fflush(stdout);
    dup2(saved_, 1);
    close(saved_);
  }
  SilencedStdout(const SilencedStdout&) = delete;
  SilencedStdout& operator=(const SilencedStdout&) = delete;

 private:
  int saved_;
};

#endif
