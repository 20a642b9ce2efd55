/*
 * Checks how the program's own path is worked out from argv[0]. A name with a slash is taken
 * against the current folder, a bare name is looked up in PATH first, and a link is reported as
 * itself, not as its target. The fixture saves the process-wide state that the tests change and
 * puts it back afterwards.
 */
#include "support/program_path.hpp"

#include "fakes/testkit.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

namespace bx::support {
namespace {

namespace fs = std::filesystem;

// Restores PATH, the current folder and Argv0 whatever the test does.
class ProgramPathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* path = std::getenv("PATH")) saved_path_ = path;
    saved_cwd_ = fs::current_path();
    saved_argv0_ = Argv0();
    // The real executable, linked into a temporary folder.
    link_ = dir_.path() / "prog";
    fs::create_symlink(fs::read_symlink("/proc/self/exe"), link_);
  }
  void TearDown() override {
    // The optional tells a PATH that was not set from an empty one, so an unset PATH is removed
    // again and not left empty.
    if (saved_path_) {
      setenv("PATH", saved_path_->c_str(), 1);
    } else {
      unsetenv("PATH");
    }
    // Leaves the temporary folder before the fixture's members, and with them that folder, are
    // destroyed.
    fs::current_path(saved_cwd_);
    SetArgv0(saved_argv0_);
  }

  testkit::TempDir dir_;
  fs::path link_;
  std::optional<std::string> saved_path_;
  fs::path saved_cwd_;
  std::string saved_argv0_;
};

TEST_F(ProgramPathTest, LinkedExecutableGivesTheLinksFolder) {
  SetArgv0(link_.string());
  EXPECT_EQ(ProgramPath().value(), link_.string());
  EXPECT_EQ(ExeDir(), dir_.path().string() + "/");
}

TEST_F(ProgramPathTest, RelativeNamesAgainstTheCurrentFolder) {
  fs::create_directory(dir_.path() / "sub");
  fs::current_path(dir_.path() / "sub");
  const fs::path cwd = fs::current_path();
  const fs::path parent = cwd.parent_path();
  struct Case {
    const char* argv0;
    fs::path expected;
  };
  // The paths are tidied as text alone: no folder "x" exists, yet "./x/../prog" still becomes
  // "prog" in the current folder.
  const Case cases[] = {
      {"../prog", parent / "prog"},
      {"./x/../prog", cwd / "prog"},
      {"a//b", cwd / "a/b"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ProgramPath(c.argv0).value(), c.expected.string()) << c.argv0;
  }
}

TEST_F(ProgramPathTest, BareNameLooksInPathFirst) {
  fs::path earlier = dir_.path() / "earlier";
  fs::path later = dir_.path() / "later";
  fs::path elsewhere = dir_.path() / "elsewhere";
  fs::create_directories(earlier / "prog");  // a folder of that name is not a program
  fs::create_directories(later);
  fs::create_directories(elsewhere);
  std::ofstream(later / "prog") << "not executable";
  fs::create_symlink(link_, elsewhere / "prog");
  // The search has to pass over a missing folder, a directory named "prog" and a file without
  // execute permission before it reaches the link in the last entry.
  setenv("PATH", ("/nonexistent:" + earlier.string() + ":" + later.string() + ":" + elsewhere.string()).c_str(), 1);
  fs::current_path(dir_.path());

  EXPECT_EQ(ProgramPath("prog").value(), (elsewhere / "prog").string());
  // Not in PATH: the current folder, as for any relative name.
  EXPECT_EQ(ProgramPath("absent").value(), (fs::current_path() / "absent").string());
  // An empty PATH entry is the current folder.
  setenv("PATH", ":/nonexistent", 1);
  fs::current_path(elsewhere);
  EXPECT_EQ(ProgramPath("prog").value(), (fs::current_path() / "prog").string());
}

TEST_F(ProgramPathTest, EmptyArgv0IsAnError) {
  EXPECT_TRUE(ProgramPath("").has_error());
  SetArgv0("");
  // With no name to go by, ExeDir falls back to the current folder instead of failing.
  EXPECT_EQ(ExeDir(), "./");
}

}  // namespace
}  // namespace bx::support
