// Names from the platform and from archives, read by each OS's rules: one table, checked under
// both rules on every build; the unpacking and recipe tests then use the rules of the build they
// run on.
#include "exec/spool_names.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "exec/cookbooks.h"
#include "exec/untar.h"
#include "support/files.h"
#include "support/ustar.h"

namespace wdl::exec {
namespace {

namespace fs = std::filesystem;

constexpr const char* kSkipped = nullptr;

// A name, where each OS puts it below a directory (kSkipped: nowhere), and whether each takes it
// as a plain file name.
struct NameCase {
  std::string name;
  const char* posixJoin;
  const char* windowsJoin;
  bool posixPlain;
  bool windowsPlain;
};

const NameCase kNames[] = {
    {"a.ps1", "a.ps1", "a.ps1", true, true},
    {"..a", "..a", "..a", true, true},
    {"x y", "x y", "x y", true, true},
    {"d/sub/one.ps1", "d/sub/one.ps1", "d/sub/one.ps1", false, false},
    {"./a", "a", "a", false, false},
    {"e\\sub\\two.ps1", "e\\sub\\two.ps1", "e/sub/two.ps1", false, false},
    {"f\\..\\b", "f\\..\\b", "b", false, false},
    {"../x", kSkipped, kSkipped, false, false},
    {"a/../../x", kSkipped, kSkipped, false, false},
    {"..\\..\\evil.ps1", "..\\..\\evil.ps1", kSkipped, false, false},
    {"/abs", kSkipped, kSkipped, false, false},
    {"//host/share/x", kSkipped, kSkipped, false, false},
    {"\\rooted", "\\rooted", kSkipped, false, false},
    {"\\\\host\\share\\x", "\\\\host\\share\\x", kSkipped, false, false},
    {"C:\\x", "C:\\x", kSkipped, false, false},
    {"C:x", "C:x", kSkipped, true, false},
    {"c:/y", "c:/y", kSkipped, false, false},
    {"CON", "CON", kSkipped, true, false},
    {"nul.txt", "nul.txt", kSkipped, true, false},
    {"Aux .log", "Aux .log", kSkipped, true, false},
    {"d/Com1.log", "d/Com1.log", kSkipped, false, false},
    {"lpt9", "lpt9", kSkipped, true, false},
    {"COM\xC2\xB9", "COM\xC2\xB9", kSkipped, true, false},
    {"conout$", "conout$", kSkipped, true, false},
    {"COM0", "COM0", "COM0", true, true},
    {"CONSOLE.ps1", "CONSOLE.ps1", "CONSOLE.ps1", true, true},
    {"name.", "name.", kSkipped, true, false},
    {"name ", "name ", kSkipped, true, false},
    {"...", "...", kSkipped, true, false},
    {".. ", ".. ", kSkipped, true, false},
    {"d/.. /x", "d/.. /x", kSkipped, false, false},
    {"file:stream", "file:stream", kSkipped, true, false},
    {"", kSkipped, kSkipped, false, false},
    {".", kSkipped, kSkipped, false, false},
    {"..", kSkipped, kSkipped, false, false},
    {std::string("a\0b", 3), kSkipped, kSkipped, false, false},
};

std::optional<std::string> expected(const char* join) {
  return join ? std::optional<std::string>(std::string("D/") + join) : std::nullopt;
}

const char* hostJoin(const NameCase& c) {
  return kHostNameRules == NameRules::Windows ? c.windowsJoin : c.posixJoin;
}

TEST(SpoolNames, EachOsJoinsAndRefusesByItsOwnRules) {
  for (const NameCase& c : kNames) {
    EXPECT_EQ(joinInside("D", c.name, NameRules::Posix), expected(c.posixJoin)) << c.name;
    EXPECT_EQ(joinInside("D", c.name, NameRules::Windows), expected(c.windowsJoin)) << c.name;
    EXPECT_EQ(checkPlainName("attachment file name", c.name, NameRules::Posix).ok(), c.posixPlain)
        << c.name;
    EXPECT_EQ(checkPlainName("attachment file name", c.name, NameRules::Windows).ok(),
              c.windowsPlain)
        << c.name;
  }
  EXPECT_EQ(checkPlainName("cookbook id", "..\\c").message(),
            "Refusing cookbook id \"..\\\\c\": not a plain file name");
}

class SpoolNamesOnDisk : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = os::defaultOs().makeTempDir("", "wdl-spool-names-test-");
    ASSERT_TRUE(dir.ok()) << dir.error().message();
    root_ = *dir;
  }
  void TearDown() override { fs::remove_all(root_); }

  // A ustar archive of one regular file per name, each holding its own name.
  static void writeArchive(const std::string& path, const std::vector<std::string>& names) {
    std::vector<std::pair<std::string, std::string>> files;
    for (const std::string& name : names) {
      ASSERT_LT(name.size(), 100u) << name;
      files.emplace_back(name, name);
    }
    std::ofstream(path, std::ios::binary) << testing::ustarArchive(files);
  }

  // Every file below root_, as a path relative to it with "/" between the parts.
  std::set<std::string> filesBelowRoot() const {
    std::set<std::string> files;
    for (const auto& e : fs::recursive_directory_iterator(root_))
      if (e.is_regular_file()) files.insert(fs::relative(e.path(), root_).generic_string());
    return files;
  }

  std::string root_;
};

TEST_F(SpoolNamesOnDisk, UnpackingWritesOnlyWhatThisOsKeepsInside) {
  fs::create_directories(root_ + "/spool");
  std::vector<std::string> entries;
  std::set<std::string> kept = {"spool/c.tar"};
  for (const NameCase& c : kNames) {
    if (c.name.empty() || c.name.find('\0') != std::string::npos) continue;
    entries.push_back(c.name);
    if (hostJoin(c)) kept.insert(std::string("spool/c/") + hostJoin(c));
  }
  writeArchive(root_ + "/spool/c.tar", entries);
  Result<int> count = untar(os::defaultOs(), root_ + "/spool/c");
  ASSERT_TRUE(count.ok()) << count.error().message();
  EXPECT_EQ(*count, int(kept.size()) - 1);
  EXPECT_EQ(filesBelowRoot(), kept);
  for (const NameCase& c : kNames) {
    if (hostJoin(c) && !c.name.empty())
      EXPECT_EQ(testing::readFile(root_ + "/spool/c/" + hostJoin(c)), c.name);
  }
}

TEST_F(SpoolNamesOnDisk, RecipesAndCookbookNamesStayInsideTheirCookbook) {
  fs::create_directories(root_ + "/debug/web");
  std::ofstream(root_ + "/debug/web/setup.ps1") << "inside";
  std::ofstream(root_ + "/evil.ps1") << "outside";
  std::ofstream(root_ + "/debug/evil.ps1") << "outside";
  DebugCookbookPath debug;
  debug.set(root_ + "/debug");
  Downloader downloader{DownloaderDeps{}};
  Cookbooks cookbooks(os::defaultOs(), downloader, root_ + "/spool", debug);
  // A cookbook of the runlist without download token is looked up by its name in the debug path.
  CookbookSequence climbing;
  for (const char* name : {"..", "web\\..", "web/.."}) {
    CookbookPosition position;
    position.Cookbook = Cookbook{};
    position.Cookbook->Name = name;
    climbing.Positions.push_back(position);
  }
  EXPECT_EQ(*cookbooks.findCookbookRecipe("web::setup.ps1", {}), root_ + "/debug/web/setup.ps1");
  for (const char* recipe : {"web::..\\evil.ps1", "web::..\\..\\evil.ps1", "web::../evil.ps1",
                             "..::evil.ps1", "web\\..::evil.ps1", "web/..::evil.ps1"}) {
    EXPECT_EQ(cookbooks.findCookbookRecipe(recipe, {climbing}).error().message(),
              std::string("Cannot find ") + recipe);
  }
}

}  // namespace
}  // namespace wdl::exec
