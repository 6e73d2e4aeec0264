// File name patterns against a real folder tree.
#include "os/glob.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "os/os.h"

namespace wdl::os {
namespace {

namespace fs = std::filesystem;
using Paths = std::vector<std::string>;

class WindowsGlobTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = defaultOs().makeTempDir("", "wdl-glob-test-");
    ASSERT_TRUE(dir.ok()) << dir.error().message();
    dir_ = *dir;
    // Run.bat differs from the "run.*" names by case, the "sub" entries create folders, and the
    // last name is "dä.txt" in UTF-8. Such names go through u8path, since a narrow string would be
    // read in the system's code page.
    for (const char* name : {"run.ps1", "run.sh", "b.txt", "c.txt", "Run.bat", "sub1\\x",
                             "sub2\\x", "sub2\\y", "d\xC3\xA4.txt"}) {
      fs::path p = fs::u8path(dir_ + "\\" + name);
      fs::create_directories(p.parent_path());
      std::ofstream(p) << "x";
    }
  }
  void TearDown() override { fs::remove_all(fs::u8path(dir_)); }

  // The pattern starts with its own separator and is appended to dir_. Results are cut back to the
  // part after dir_, so the tables do not depend on the temporary folder's name.
  Paths glob(const std::string& pattern) {
    auto found = osGlob(dir_ + pattern);
    EXPECT_TRUE(found.ok()) << pattern << ": " << found.error().message();
    Paths relative;
    for (const std::string& p : found.ok() ? *found : Paths{}) {
      EXPECT_EQ(p.rfind(dir_, 0), 0u) << p;
      relative.push_back(p.substr(dir_.size()));
    }
    return relative;
  }

  std::string dir_;
};

TEST_F(WindowsGlobTest, PatternsMatchNamesOfOneFolder) {
  // The order of the matches is compared too. A '/' in the pattern comes back as '\\', '?' stands
  // for one character and so skips "dä.txt", and a pattern without a match gives an empty list,
  // not an error.
  struct Case {
    std::string pattern;
    Paths matches;
  };
  const Case cases[] = {
      {"\\run.*", {"\\run.ps1", "\\run.sh"}},  // case-sensitive: not Run.bat
      {"/run.*", {"\\run.ps1", "\\run.sh"}},
      {"\\?.txt", {"\\b.txt", "\\c.txt"}},
      {"\\[a-b].txt", {"\\b.txt"}},
      {"\\[^b].txt", {"\\c.txt"}},
      {"\\d\xC3\xA4.*", {"\\d\xC3\xA4.txt"}},
      {"\\*\\x", {"\\sub1\\x", "\\sub2\\x"}},
      {"\\sub*\\?", {"\\sub1\\x", "\\sub2\\x", "\\sub2\\y"}},
      {"\\b.txt", {"\\b.txt"}},
      {"\\nothing.*", {}},
      {"\\missing\\*", {}},
      {"\\missing", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(glob(c.pattern), c.matches) << c.pattern;
}

TEST_F(WindowsGlobTest, MalformedPatternIsRefused) {
  // The bracket is not closed.
  auto found = osGlob(dir_ + "\\[a-");
  ASSERT_FALSE(found.ok());
  EXPECT_EQ(found.error().message(), "syntax error in pattern");
}

}  // namespace
}  // namespace wdl::os
