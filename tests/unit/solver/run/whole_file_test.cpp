// Files written whole: replaced only by a complete file, an earlier one kept on any failure,
// links written through, and the writability check made before a run.
#include "solver/run/whole_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "solver/input/fatal.h"
#include "solver/run/output_files.h"

namespace {

namespace fs = std::filesystem;

std::string read_all(const std::string& path) {
  // A missing file reads as an empty string, so comparing with non-empty text also proves the file
  // exists.
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void write_all(const std::string& path, const std::string& text) {
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file before the next line looks at it.
  std::ofstream(path, std::ios::binary) << text;
}

// A fresh empty folder per test.
class WholeFileTest : public testing::Test {
 protected:
  void SetUp() override {
    // The test's name keeps the folders of different tests apart. There is no TearDown, so what an
    // earlier run left is removed here, before the test starts.
    folder_ = testing::TempDir() + "whole_file_" +
              testing::UnitTest::GetInstance()->current_test_info()->name();
    fs::remove_all(folder_);
    fs::create_directories(folder_);
  }
  // The names in the folder, for "nothing else was left there".
  int entries() const {
    int n = 0;
    // The iteration does not descend, so a subfolder counts as one entry whatever it holds.
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(folder_))
      ++n;
    return n;
  }
  std::string folder_;
};

TEST_F(WholeFileTest, CommitReplacesAnEarlierFileAndKeepsItsPermissions) {
  const std::string name = folder_ + "/r.json";
  write_all(name, "earlier");
  ::chmod(name.c_str(), 0640);
  {
    WholeFile file("report", name);
    ASSERT_NE(file.stream(), nullptr);
    std::fputs("{\"new\": 1}\n", file.stream());
    // The new text is still pending here, in the stream's buffer or in a temporary, and the name
    // must go on showing the old content until commit.
    EXPECT_EQ(read_all(name), "earlier") << "replaced before the commit";
    EXPECT_TRUE(file.commit());
  }
  EXPECT_EQ(read_all(name), "{\"new\": 1}\n");
  struct stat st {};
  ASSERT_EQ(::stat(name.c_str(), &st), 0);
  // The mask drops the file type bits of st_mode. The mode was set by chmod, which the umask does
  // not alter, so 0640 is exact.
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  EXPECT_EQ(entries(), 1) << "a temporary was left";
}

TEST_F(WholeFileTest, AFileNeverCommittedLeavesTheEarlierOneAndNoTemporary) {
  const std::string name = folder_ + "/p.svg";
  write_all(name, "earlier");
  {
    WholeFile file("plot", name);
    ASSERT_NE(file.stream(), nullptr);
    // No commit follows, so the destructor at the closing brace has to discard this half and
    // remove its temporary.
    std::fputs("<svg>half", file.stream());
  }  // as when the run ends by a fatal error in the middle of writing
  EXPECT_EQ(read_all(name), "earlier");
  EXPECT_EQ(entries(), 1);
}

TEST_F(WholeFileTest, AFailedWriteToADeviceIsToldAndTheLinkStays) {
  if (::access("/dev/full", W_OK) != 0)
    GTEST_SKIP() << "/dev/full is not available";
  // A link to a device is written directly; the failure is told and nothing else changes.
  const std::string name = folder_ + "/full.svg";
  fs::create_symlink("/dev/full", name);
  testing::internal::CaptureStderr();
  // Every write to /dev/full fails with ENOSPC, which is where the message's "No space left on
  // device" comes from.
  EXPECT_FALSE(write_whole_file("plot", name, std::string(100000, 'x')));
  const std::string said = testing::internal::GetCapturedStderr();
  EXPECT_EQ(said, "tarvo: could not write plot file " + name + ": No space left on device\n");
  // Renaming a finished temporary over the name would have turned the link into a regular file.
  EXPECT_TRUE(fs::is_symlink(name));
}

TEST_F(WholeFileTest, ALinkIsWrittenThroughAndStaysALink) {
  fs::create_directories(folder_ + "/pictures");
  const std::string link = folder_ + "/p.svg";
  // A relative target is resolved from the folder holding the link, not from the working
  // directory.
  fs::create_symlink("pictures/p.svg", link);  // target does not exist yet
  ASSERT_TRUE(write_whole_file("plot", link, "<svg/>"));
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(read_all(folder_ + "/pictures/p.svg"), "<svg/>");
  EXPECT_EQ(follow_links(link), folder_ + "/pictures/p.svg");
}

TEST_F(WholeFileTest, UnwritableNamesAreRefusedBeforeTheRun) {
  write_all(folder_ + "/plain", "x");
  fs::create_directories(folder_ + "/dir");
  const struct {
    std::string name;
    std::string reason;
  } cases[] = {
      {folder_ + "/dir", "it is a directory"},
      {folder_ + "/missing/r.json", "folder " + folder_ + "/missing: No such file or directory"},
      {folder_ + "/plain/r.json", "Not a directory"},
      {folder_ + "/new.json", ""},
      {folder_ + "/plain", ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(whole_file_unwritable_reason(c.name), c.reason) << c.name;
  // The two entries are plain and dir: new.json was found writable, yet the probe must not leave
  // it behind.
  EXPECT_EQ(entries(), 2) << "the probe's temporary was left";

  testing::internal::CaptureStderr();
  try {
    check_whole_file_writable("report", folder_ + "/dir");
    // Reached only when the check returns instead of throwing FatalExit.
    ADD_FAILURE() << "a directory was accepted";
  } catch (const FatalExit& fatal) {
    EXPECT_EQ(fatal.status, 1);
  }
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "tarvo: could not write report file " + folder_ + "/dir: it is a directory\n");
}

TEST_F(WholeFileTest, SameFileFollowsLinksToTargetsYetToBe) {
  const std::string out = folder_ + "/out.txt";
  fs::create_symlink("out.txt", folder_ + "/a");
  // Two hops, b to a to out.txt. out.txt is never created, so the answer cannot come from
  // comparing inodes.
  fs::create_symlink("a", folder_ + "/b");
  fs::create_directories(folder_ + "/sub");
  fs::create_symlink("../out.txt", folder_ + "/sub/c");
  EXPECT_TRUE(same_file(folder_ + "/b", out));
  EXPECT_TRUE(same_file(folder_ + "/sub/c", out));
  // From sub, ../out.txt leads to the out.txt one level up, so the same name inside sub is another
  // file.
  EXPECT_FALSE(same_file(folder_ + "/sub/c", folder_ + "/sub/out.txt"));
}

}  // namespace
