// whole_file.cpp — writing a result file through a temporary file renamed over its name.
#include "solver/run/whole_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

#include "solver/input/fatal.h"
#include "solver/run/output_files.h"

namespace {

// The last component of a file name.
std::string base_of(const std::string& name) {
  const std::size_t slash = name.rfind('/');
  return slash == std::string::npos ? name : name.substr(slash + 1);
}

// The template of a temporary next to target: a hidden name that tells what it belongs to.
std::string temporary_template(const std::string& target) {
  const std::size_t slash = target.rfind('/');
  // The slash stays with the folder, so "out/fit.json" gives "out/.fit.json.tmp-XXXXXX". Sharing
  // the target's folder keeps both names on one file system, which rename needs.
  const std::string folder = slash == std::string::npos ? "" : target.substr(0, slash + 1);
  return folder + "." + base_of(target) + ".tmp-XXXXXX";
}

// Makes a temporary file from the template (replaced by the name made); the descriptor or -1.
int make_temporary(std::string* name) {
  // mkstemp overwrites the six X in place, so it gets a writable, null-terminated copy; *name
  // changes only on success.
  std::vector<char> text(name->begin(), name->end());
  text.push_back('\0');
  const int fd = ::mkstemp(text.data());
  if (fd >= 0)
    *name = text.data();
  return fd;
}

// The permissions a new file gets: those of the file it replaces, else 0666 less the umask.
mode_t new_file_mode(const std::string& target) {
  struct stat st {};
  if (::stat(target.c_str(), &st) == 0)
    return st.st_mode & 07777;
  // The umask can only be read by setting it, so it goes to 0 and straight back. A mask of 022
  // gives 0644.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return static_cast<mode_t>(0666 & ~mask);
}

[[noreturn]] void refuse(const char* kind, const std::string& name, const std::string& reason) {
  std::fflush(stdout);
  std::fprintf(stderr, "tarvo: could not write %s file %s: %s\n", kind, name.c_str(),
               reason.c_str());
  throw FatalExit{1};
}

}  // namespace

std::string whole_file_unwritable_reason(const std::string& name) {
  const std::string target = follow_links(name);
  struct stat st {};
  if (::stat(target.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode))
      return "it is a directory";
    // A rename asks write permission of the folder, not of the file it replaces, so without this
    // test a read-only file would pass.
    if (::access(target.c_str(), W_OK) != 0)
      return std::strerror(errno);
    if (!S_ISREG(st.st_mode))
      return "";  // written directly
  } else if (errno != ENOENT) {
    // A name that does not exist yet is fine (ENOENT): the folder then decides.
    return std::strerror(errno);
  }
  const std::string folder = folder_of(target);
  if (::stat(folder.c_str(), &st) != 0)
    return "folder " + folder + ": " + std::strerror(errno);
  if (!S_ISDIR(st.st_mode))
    return "folder " + folder + ": not a directory";
  // A real creation also finds what permission bits do not show, such as a read-only file system.
  std::string probe = temporary_template(target);
  const int fd = make_temporary(&probe);
  if (fd < 0)
    return "folder " + folder + ": " + std::strerror(errno);
  ::close(fd);
  ::unlink(probe.c_str());
  return "";
}

void check_whole_file_writable(const char* kind, const std::string& name) {
  const std::string reason = whole_file_unwritable_reason(name);
  if (!reason.empty())
    refuse(kind, name, reason);
}

// Failures are kept in error_ for commit to report. target_ is built from name_, so name_ must
// stay declared before it.
WholeFile::WholeFile(const char* kind, std::string name)
    : kind_(kind), name_(std::move(name)), target_(follow_links(name_)) {
  struct stat st {};
  // A directory goes on to the temporary, and commit's rename onto it fails with the reason.
  // Direct writing leaves temporary_ empty, which tells commit and the destructor that there is
  // nothing to rename or remove.
  if (::stat(target_.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
    stream_ = std::fopen(target_.c_str(), "w");
    if (stream_ == nullptr)
      error_ = errno;
    return;
  }
  std::string temporary = temporary_template(target_);
  const int fd = make_temporary(&temporary);
  if (fd < 0) {
    error_ = errno;
    return;
  }
  // Set only once the file exists, so cleanup never unlinks a name that was not made. mkstemp
  // gives access to the owner alone, hence the fchmod.
  temporary_ = temporary;
  ::fchmod(fd, new_file_mode(target_));
  stream_ = ::fdopen(fd, "w");
  if (stream_ == nullptr) {
    error_ = errno;
    ::close(fd);
  }
}

WholeFile::~WholeFile() {
  if (stream_ != nullptr)
    std::fclose(stream_);
  if (!temporary_.empty())
    ::unlink(temporary_.c_str());
}

// The order matters: data is flushed, synced and closed before the rename, so the name does not
// lead to a half-written file. The first error met is the one reported.
bool WholeFile::commit() {
  int error = error_;
  if (stream_ != nullptr) {
    if (std::ferror(stream_) != 0 && error == 0)
      error = errno != 0 ? errno : EIO;
    if (std::fflush(stream_) != 0 && error == 0)
      error = errno;
    if (!temporary_.empty() && error == 0 && ::fsync(::fileno(stream_)) != 0)
      error = errno;
    if (std::fclose(stream_) != 0 && error == 0)
      error = errno;
    stream_ = nullptr;
  } else if (error == 0) {
    // No stream and no error means that commit has already run; a second call reports EIO.
    error = EIO;
  }
  if (error == 0 && !temporary_.empty()) {
    if (std::rename(temporary_.c_str(), target_.c_str()) != 0)
      error = errno;
    else
      temporary_.clear();
  }
  if (error == 0)
    return true;
  if (!temporary_.empty()) {
    ::unlink(temporary_.c_str());
    temporary_.clear();
  }
  std::fflush(stdout);
  std::fprintf(stderr, "tarvo: could not write %s file %s: %s\n", kind_.c_str(), name_.c_str(),
               std::strerror(error));
  return false;
}

bool write_whole_file(const char* kind, const std::string& name, const std::string& contents) {
  WholeFile file(kind, name);
  // A failed fwrite sets the stream's error flag, which commit reads. Without a stream commit
  // still runs, to print why.
  if (file.stream() != nullptr)
    std::fwrite(contents.data(), 1, contents.size(), file.stream());
  return file.commit();
}
