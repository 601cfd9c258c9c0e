/*
 * Checks create_dir_hierarchy, which makes the directories leading to an output file but not the
 * file itself. Each test runs inside its own scratch directory, so relative paths are harmless,
 * and compares the return code and the text written to a captured error stream with what is on
 * disk.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "test_driver_fixture.h"
#include "transfer/dirs.h"

using namespace zarntool;
using driver_test::CapturedStream;
namespace fs = std::filesystem;

namespace {

class DirsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name keep parallel runs apart. A leftover directory of the same name
    // is removed first.
    root_ = fs::temp_directory_path() /
            ("zarn-dirs-" + std::to_string(getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_);
    saved_ = fs::current_path();
    fs::current_path(root_);
  }
  void TearDown() override {
    // Leave the directory before deleting it, and give the owner full rights so that removal can
    // work.
    fs::current_path(saved_);
    fs::permissions(root_, fs::perms::owner_all, fs::perm_options::add);
    fs::remove_all(root_);
  }
  fs::path root_, saved_;
};

}  // namespace

TEST_F(DirsTest, CreatesEveryDirectoryButTheLastComponent) {
  CapturedStream errors;
  EXPECT_EQ(create_dir_hierarchy("a//b///c.txt", errors.get()), 0);
  EXPECT_TRUE(fs::is_directory("a/b"));
  EXPECT_FALSE(fs::exists("a/b/c.txt"));
  struct stat info {};
  ASSERT_EQ(stat("a", &info), 0);
  // Only the bits for others are tested, because the umask may clear further bits of the mode.
  EXPECT_EQ(info.st_mode & 07, 0u);  // created 0750: nothing for others

  // A name without a slash has no directory part, so nothing is created and the call succeeds.
  EXPECT_EQ(create_dir_hierarchy("plainfile", errors.get()), 0);
  EXPECT_EQ(create_dir_hierarchy("a/b/again.txt", errors.get()), 0);  // all exist
  EXPECT_EQ(errors.text(), "");
}

TEST_F(DirsTest, AbsolutePathsKeepTheirLeadingSlash) {
  CapturedStream errors;
  std::string target = (root_ / "x" / "y" / "z.txt").string();
  EXPECT_EQ(create_dir_hierarchy(target.c_str(), errors.get()), 0);
  // If the leading slash were lost, the tree would grow below the current directory and this path
  // would not exist.
  EXPECT_TRUE(fs::is_directory(root_ / "x" / "y"));
}

TEST_F(DirsTest, ReportsTheFirstDirectoryThatCannotBeMade) {
  if (geteuid() == 0) {
    // root ignores directory permissions; a file in the way still fails mkdir.
    CapturedStream errors;
    fs::create_directory("ro");
    { FILE* f = fopen("ro/blocker", "w"); fclose(f); }
    // The existing "ro/blocker" is passed over like a directory that is already there, so the
    // failure shows one level further down, at "sub".
    EXPECT_EQ(create_dir_hierarchy("ro/blocker/sub/f", errors.get()), 23);
    EXPECT_EQ(errors.text(), "Error creating directory ro/blocker/sub.\n");
    return;
  }
  CapturedStream errors;
  fs::create_directory("ro");
  // Mode 0500 allows entering but not writing, so mkdir fails at ro/new. Work stops there, and
  // ro/new/deeper is not reported.
  chmod("ro", 0500);
  EXPECT_EQ(create_dir_hierarchy("ro/new/deeper/f", errors.get()), 23);
  EXPECT_EQ(errors.text(), "You don't have permission to create ro/new.\n");
  chmod("ro", 0700);
}
