// whole_file.h — files a run writes whole or not at all (the fit report, the plot, and every
// later kind of result file): the contents go to a temporary file in the same folder, which is
// renamed over the name only once it is complete and closed without error. A failure removes
// the temporary and leaves an earlier file of that name as it was. The output file and the step
// trace are not written this way: they grow as the run goes.
//
// A name that is a symbolic link is written through: the link is followed to the file it names,
// and that file is replaced, so the link stays. A name that is an existing device, pipe or other
// file that is not a regular one (/dev/null, /dev/stdout) is written directly, with every write
// checked, since such a file cannot be replaced by renaming.
#ifndef TARVO_WHOLE_FILE_H
#define TARVO_WHOLE_FILE_H

#include <cstdio>
#include <string>

// Why a file of this name could not be written, or empty when it can: an existing directory;
// a file that may not be written; a folder that does not exist or accepts no new file (tried by
// creating and removing a temporary file there). Links are followed first.
std::string whole_file_unwritable_reason(const std::string& name);

// Checks, before any integration, that a file of the given kind ("report", "plot", ...) can be
// written as name. Otherwise prints "tarvo: could not write KIND file NAME: REASON" on standard
// error (after flushing standard output) and throws FatalExit(1).
void check_whole_file_writable(const char* kind, const std::string& name);

// One file being written whole. Open it, write to stream(), then commit(). Destroying it
// without a successful commit removes the temporary (an earlier file of that name stays).
//
//   WholeFile file("report", name);
//   if (file.stream() != nullptr) { std::fprintf(file.stream(), ...); }
//   bool ok = file.commit();   // false after the one-line message on standard error
class WholeFile {
 public:
  // Makes the temporary file next to the file name leads to (or opens a non-regular file
  // directly). kind names the file in messages.
  WholeFile(const char* kind, std::string name);
  ~WholeFile();
  WholeFile(const WholeFile&) = delete;
  WholeFile& operator=(const WholeFile&) = delete;

  // Where to write; null when the temporary could not be made (commit then says why).
  std::FILE* stream() const { return stream_; }

  // Flushes and closes the stream and renames the temporary over the name. Returns true when the
  // file is in place, complete. Otherwise prints "tarvo: could not write KIND file NAME: REASON"
  // on standard error (after flushing standard output), removes the temporary, and returns
  // false. Call once.
  bool commit();

 private:
  std::string kind_;
  std::string name_;       // as given, for messages
  std::string target_;     // the file that is replaced: name_ with its links followed
  std::string temporary_;  // empty when writing directly (a non-regular file) or once renamed
  std::FILE* stream_ = nullptr;
  int error_ = 0;  // errno of the first failure before commit
};

// Writes contents as the whole file name (a WholeFile written and committed at once). Returns
// false after the message of WholeFile::commit.
bool write_whole_file(const char* kind, const std::string& name, const std::string& contents);

#endif
