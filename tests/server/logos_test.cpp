/*
 * Checks how start-up prepares two places under the server root: the logo pictures and the temprpt
 * folder. Each test fills a temporary root of its own, calls the function with that root's path
 * and then looks at what is on disk. The byte comparison of two files, deepCompare, is tested by
 * itself with sizes around its chunk limit.
 */
#include "server/logos.hpp"

#include "fakes/testkit.hpp"

#include <gtest/gtest.h>

#include <filesystem>

namespace bx::server {
namespace {

namespace fs = std::filesystem;
using testkit::ReadFile;
using testkit::WriteFile;

TEST(Logos, LeftLogoCases) {
  struct Case {
    const char* name;
    std::optional<std::string> left;  // before start-up; nullopt: missing
    std::string expected;
  };
  const std::string current = "current picture", superseded = "superseded picture", own = "the site's own";
  const Case cases[] = {
      {"missing gets the current default", std::nullopt, current},
      {"superseded default is replaced", superseded, current},
      {"a site's own picture stays", own, own},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::TempDir root;
    // Both default pictures are in place in each case, so the outcome depends only on what the
    // left logo held before.
    WriteFile(root.path() / kCurrentLogo, current);
    WriteFile(root.path() / kSupersededLogo, superseded);
    if (c.left) WriteFile(root.path() / kLeftLogo, *c.left);
    setupLogos(root.path().string());
    EXPECT_EQ(ReadFile(root.path() / kLeftLogo), c.expected);
  }
}

TEST(Logos, MissingDefaultPicturesLeaveNoLogoAndDoNotEndTheProcess) {
  testkit::TempDir root;
  setupLogos(root.path().string());
  // The folder is made even when there is no picture to put into it.
  EXPECT_TRUE(fs::is_directory(root.path() / "rs" / "logos"));
  EXPECT_FALSE(fs::exists(root.path() / kLeftLogo));
}

TEST(Logos, DeepCompareReadsInChunks) {
  struct Case {
    const char* name;
    std::string first, second;
    bool equal;
  };
  // The cases sit around 64000 bytes: chunk + "z" against chunk agrees in the whole first chunk
  // and differs only by the one byte after it.
  const std::string chunk(64000, 'x');
  const Case cases[] = {
      {"one chunk exactly", chunk, chunk, true},
      {"two chunks and one byte", chunk + chunk + "y", chunk + chunk + "y", true},
      {"differ only in length", chunk + "z", chunk, false},
      {"differ in the second chunk", chunk + "a", chunk + "b", false},
      {"both empty", "", "", true},
  };
  testkit::TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(dir.path() / "a", c.first);
    WriteFile(dir.path() / "b", c.second);
    EXPECT_EQ(deepCompare((dir.path() / "a").string(), (dir.path() / "b").string()), c.equal);
  }
  // The last case left a empty, so this also shows that a missing file is not taken for an empty
  // one.
  EXPECT_FALSE(deepCompare((dir.path() / "a").string(), (dir.path() / "missing").string()));
}

TEST(TempReportFolder, PurgeEmptiesFilesAndSubFolders) {
  testkit::TempDir root;
  WriteFile(root.path() / "temprpt" / "old.htm", "x");
  WriteFile(root.path() / "temprpt" / "sub" / "deeper" / "old.pdf", "y");
  EXPECT_EQ(makeAndPurgeTempRpt(root.path().string()), std::nullopt);
  EXPECT_TRUE(fs::is_directory(root.path() / "temprpt"));
  // The purge removes the contents, sub-folders included, but keeps the folder.
  EXPECT_TRUE(fs::is_empty(root.path() / "temprpt"));
}

TEST(TempReportFolder, MissingFolderIsCreatedPrivate) {
  testkit::TempDir root;
  EXPECT_EQ(makeAndPurgeTempRpt(root.path().string()), std::nullopt);
  auto perms = fs::status(root.path() / "temprpt").permissions();
  // The mask leaves out the set-id and sticky bits; what remains must be 0700.
  EXPECT_EQ(perms & fs::perms::all, fs::perms::owner_all);
}

}  // namespace
}  // namespace bx::server
