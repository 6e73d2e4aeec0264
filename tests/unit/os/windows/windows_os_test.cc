// The Windows platform layer against the real system calls (run under Wine on the build machine).
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <windows.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>

#include "os/os.h"
#include "os/process_memory.h"

namespace wdl::os {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

std::wstring wide(const std::string& utf8) { return fs::u8path(utf8).wstring(); }

FILETIME fileTimeOf(int64_t unixSeconds) {
  // A FILETIME counts 100-nanosecond ticks from 1601, ten million a second. The constant is the
  // distance to 1970, so Unix time 0 becomes 116444736000000000. The sum is then split into its
  // low and high 32 bits.
  int64_t ticks = unixSeconds * 10000000LL + 116444736000000000LL;
  return FILETIME{static_cast<DWORD>(ticks & 0xffffffff), static_cast<DWORD>(ticks >> 32)};
}

int64_t unixSeconds(TimePoint t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

class WindowsOsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = defaultOs().makeTempDir("", "wdl-os-test-");
    ASSERT_TRUE(dir.ok()) << dir.error().message();
    dir_ = *dir;
  }
  void TearDown() override { fs::remove_all(fs::u8path(dir_)); }

  std::string path(const std::string& name) const { return dir_ + "\\" + name; }
  static void writeText(const std::string& p, const std::string& text) {
    // Binary mode keeps "\n" from becoming "\r\n", and the temporary stream is closed when the
    // statement ends.
    std::ofstream(fs::u8path(p), std::ios::binary) << text;
  }
  static std::string readText(const std::string& p) {
    std::stringstream s;
    s << std::ifstream(fs::u8path(p), std::ios::binary).rdbuf();
    return s.str();
  }
  // Counting the folder's entries is how the tests notice temporary files left behind.
  size_t entries() const {
    return static_cast<size_t>(std::distance(fs::directory_iterator(fs::u8path(dir_)), {}));
  }
  // Sets all three times of a file through the system, far in the past.
  static void setTimes(const std::string& p, int64_t created, int64_t accessed, int64_t written) {
    HANDLE h = ::CreateFileW(wide(p).c_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ, nullptr,
                             OPEN_EXISTING, 0, nullptr);
    // A failure here leaves this helper but not the calling test, which goes on with the times
    // unchanged.
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    FILETIME c = fileTimeOf(created), a = fileTimeOf(accessed), w = fileTimeOf(written);
    EXPECT_TRUE(::SetFileTime(h, &c, &a, &w));
    ::CloseHandle(h);
  }

  Os& os_ = defaultOs();
  std::string dir_;
};

TEST_F(WindowsOsTest, BootTimeIsNowLessTheTickCount) {
  auto boot = os_.bootTime();
  ASSERT_TRUE(boot.ok()) << boot.error().message();
  auto expected = std::chrono::system_clock::now() - std::chrono::milliseconds(::GetTickCount64());
  // The clock is read twice, a little apart, and both results are cut to whole seconds, so two
  // seconds of difference are allowed.
  EXPECT_NEAR(static_cast<double>(unixSeconds(*boot)), static_cast<double>(unixSeconds(expected)),
              2.0);
  EXPECT_LT(*boot, std::chrono::system_clock::now());
}

// The fresh-boot rule renews the state file's creation time: on Windows in place, so the file,
// its hard links, its content and its other two times stay.
TEST_F(WindowsOsTest, UpdateCreateTimeRenewsCreationInPlace) {
  const std::string p = path("state");
  writeText(p, "{\"state\":1}\n");
  // Three different times, so that a mix-up between them would show.
  setTimes(p, 1000000000, 1000000050, 1000000100);
  // The link tells a change in place from a replacement: if the file were copied and renamed, the
  // link would still name the old one.
  ASSERT_TRUE(::CreateHardLinkW(wide(path("link")).c_str(), wide(p).c_str(), nullptr));
  auto before = os_.timestamps(p);
  ASSERT_TRUE(before.ok()) << before.error().message();
  EXPECT_EQ(unixSeconds(before->accessTime), 1000000050);
  EXPECT_EQ(unixSeconds(before->modifiedTime), 1000000100);
  // Wine on a Linux file system keeps no creation time of its own (it reports the write time
  // and ignores a new one); there the renewal itself cannot be observed, only that nothing else
  // changed.
  const bool creationKept = unixSeconds(before->creationTime) == 1000000000;
  if (!creationKept) {
    std::cout << "[ NOTE     ] this system keeps no settable creation time (Wine on a Linux file "
                 "system): checking that the renewal leaves content, links and the other times\n";
    RecordProperty("creation_time", "not kept by this file system");
  }

  // Two seconds of slack, for a file time that is coarser than the clock.
  const auto start = std::chrono::system_clock::now() - std::chrono::seconds(2);
  // An Error converts to true when it holds a failure, so ASSERT_FALSE here and below means
  // success.
  ASSERT_FALSE(os_.osUpdateCreateTime(p));
  auto after = os_.timestamps(p);
  ASSERT_TRUE(after.ok()) << after.error().message();
  if (creationKept) {
    EXPECT_GE(after->creationTime, start);
  }
  // Compared at full precision, not in seconds, so even a small change of these times fails.
  EXPECT_EQ(after->accessTime, before->accessTime);
  EXPECT_EQ(after->modifiedTime, before->modifiedTime);
  EXPECT_EQ(readText(p), "{\"state\":1}\n");
  EXPECT_EQ(entries(), 2u) << "no copy left behind";
  auto linked = os_.timestamps(path("link"));
  ASSERT_TRUE(linked.ok());
  EXPECT_EQ(linked->creationTime, after->creationTime) << "the same file, not a copy";
}

TEST_F(WindowsOsTest, FileTimesOfMissingFileFail) {
  Error err = os_.osUpdateCreateTime(path("missing"));
  ASSERT_TRUE(err);
  // Just the start is compared, as the rest is the system's own wording.
  EXPECT_THAT(err.message(), StartsWith("open " + path("missing") + ": "));
  auto times = os_.timestamps(path("missing"));
  ASSERT_FALSE(times.ok());
  EXPECT_THAT(times.error().message(), StartsWith("GetFileAttributesEx " + path("missing")));
  // The failed calls must not have created the file.
  EXPECT_EQ(entries(), 0u);
}

TEST_F(WindowsOsTest, AtomicFileReplacesOnlyOnCommit) {
  const std::string p = path("state");
  writeText(p, "old\n");
  {
    auto file = os_.createAtomicFile(p, 0600);
    ASSERT_TRUE(file.ok()) << file.error().message();
    // Until the commit the text lives in a temporary file beside the target, so the old content
    // stays readable. Dropping the object removes that file, which leaves one entry.
    ASSERT_FALSE((*file)->write("half"));
    // Dropped without commit, as after a failed write.
  }
  EXPECT_EQ(readText(p), "old\n");
  EXPECT_EQ(entries(), 1u);

  auto file = os_.createAtomicFile(p, 0600);
  ASSERT_TRUE(file.ok());
  ASSERT_FALSE((*file)->write("new\n"));
  ASSERT_FALSE((*file)->commit()) << "MoveFileExW replaces the existing file";
  EXPECT_EQ(readText(p), "new\n");
  EXPECT_EQ(entries(), 1u);
}

// Saves that a process ended before their commit leave temporary files beside the state file;
// start-up removes those of that file and nothing else.
TEST_F(WindowsOsTest, LeftoversOfEndedSavesAreRemoved) {
  const std::string p = path("state");
  writeText(p, "kept\n");
  writeText(path("state.tmp-12-0-345"), "half");
  writeText(path("state.tmp-13-1-678"), "half");
  // Starts with "state" but does not go on with ".tmp-", so a match on the bare file name would
  // wrongly delete it.
  writeText(path("statefile.tmp-1-2-3"), "other");
  writeText(path("other.tmp-1-2-3"), "other");
  ASSERT_FALSE(os_.removeAtomicFileLeftovers(p));
  EXPECT_EQ(readText(p), "kept\n");
  EXPECT_FALSE(fs::exists(fs::u8path(path("state.tmp-12-0-345"))));
  EXPECT_FALSE(fs::exists(fs::u8path(path("state.tmp-13-1-678"))));
  EXPECT_TRUE(fs::exists(fs::u8path(path("statefile.tmp-1-2-3"))));
  EXPECT_TRUE(fs::exists(fs::u8path(path("other.tmp-1-2-3"))));
  EXPECT_FALSE(os_.removeAtomicFileLeftovers(p)) << "nothing left is no error";
  EXPECT_FALSE(os_.removeAtomicFileLeftovers(path("no\\such\\state"))) << "nor a missing folder";
}

TEST_F(WindowsOsTest, AtomicFileInMissingDirectoryFailsToCreate) {
  auto file = os_.createAtomicFile(path("no\\such\\state"), 0666);
  ASSERT_FALSE(file.ok());
  // The error names the temporary file, because that is the one being opened.
  EXPECT_THAT(file.error().message(), StartsWith("open " + path("no\\such\\state") + ".tmp-"));
  EXPECT_THAT(file.error().message(), HasSubstr("path"));
}

TEST_F(WindowsOsTest, FilesAndDirectoriesWithNonAsciiNames) {
  // "Zähler/日本" in UTF-8: the layer converts to UTF-16 at the system boundary.
  const std::string nested = path("Z\xC3\xA4hler\\\xE6\x97\xA5\xE6\x9C\xAC/c");
  // The path mixes '\\' and '/', and both are taken as separators.
  ASSERT_FALSE(os_.mkdirAll(nested, 0700));
  EXPECT_TRUE(fs::is_directory(fs::u8path(nested)));
  EXPECT_FALSE(os_.mkdirAll(nested, 0700)) << "an existing directory is fine";
  writeText(path("file"), "x");
  Error blocked = os_.mkdirAll(path("file\\sub"), 0700);
  ASSERT_TRUE(blocked);
  // The message names the part that is in the way, a plain file, and not the whole path asked for.
  EXPECT_THAT(blocked.message(), StartsWith("mkdir " + path("file") + ": "));

  auto missing = os_.readFileIfExists(path("missing"));
  // A missing file is a success without a value, which keeps it apart from an empty file.
  ASSERT_TRUE(missing.ok());
  EXPECT_FALSE(missing->has_value());

  const std::string pidFile = path("Z\xC3\xA4hler\\pid");
  // Longer than the new text, so a file that was not truncated would still show the old tail.
  writeText(pidFile, "a much longer old content\n");
  auto created = os_.createFile(pidFile, 0666);
  ASSERT_TRUE(created.ok()) << created.error().message();
  ASSERT_FALSE((*created)->write("42\n"));
  ASSERT_FALSE((*created)->sync());
  ASSERT_FALSE((*created)->close());
  auto read = os_.readFileIfExists(pidFile);
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(read->value_or(""), "42\n");

  EXPECT_FALSE(os_.removeFile(pidFile));
  EXPECT_FALSE(os_.removeFile(pidFile)) << "removing a missing file is no error";
  EXPECT_FALSE(fs::exists(fs::u8path(pidFile)));
  EXPECT_FALSE(os_.removeFile(nested)) << "an empty directory is removed too";
  EXPECT_FALSE(fs::exists(fs::u8path(nested)));

  auto temp = os_.makeTempDir(dir_, "wdl-attachments");
  ASSERT_TRUE(temp.ok());
  EXPECT_THAT(*temp, StartsWith(dir_ + "\\wdl-attachments"));
  EXPECT_TRUE(fs::is_directory(fs::u8path(*temp)));
}

TEST_F(WindowsOsTest, EnvironmentIsTheProcessBlockInUtf16) {
  EXPECT_FALSE(os_.setenv("WDL_OS_TEST_VAR", "v=1 \xC3\xA4"));
  EXPECT_EQ(os_.getenv("WDL_OS_TEST_VAR"), "v=1 \xC3\xA4");
  wchar_t buf[64];
  // The count leaves out the terminator: 'v', '=', '1', the blank and 'ä' are five UTF-16 units,
  // though the UTF-8 form has six bytes.
  ASSERT_EQ(::GetEnvironmentVariableW(L"WDL_OS_TEST_VAR", buf, 64), 5u);
  EXPECT_EQ(std::wstring(buf), L"v=1 \u00e4");
  EXPECT_FALSE(os_.setenv("WDL_OS_TEST_VAR", ""));
  EXPECT_EQ(os_.getenv("WDL_OS_TEST_VAR"), "") << "empty is a value, not unset";
  EXPECT_EQ(os_.getenv("WDL_OS_TEST_UNSET"), std::nullopt);
  // Long enough to show a read that relies on a small fixed buffer.
  std::string longValue(5000, 'x');
  EXPECT_FALSE(os_.setenv("WDL_OS_TEST_LONG", longValue));
  EXPECT_EQ(os_.getenv("WDL_OS_TEST_LONG"), longValue);
}

TEST_F(WindowsOsTest, ProcessFactsAndSystemFolders) {
  EXPECT_EQ(os_.pid(), static_cast<int>(::GetCurrentProcessId()));
  // One MiB is just a lower bound that a running test program exceeds.
  EXPECT_GT(processMemoryBytes(), 1u << 20) << "the working set of this process";
  auto exe = os_.executablePath();
  ASSERT_TRUE(exe.ok());
  // Tied to the name of the test executable, so renaming that target means changing this line.
  EXPECT_EQ(fs::u8path(*exe).filename(), "unit_os.exe");
  auto user = os_.currentUser();
  ASSERT_TRUE(user.ok()) << user.error().message();
  EXPECT_FALSE(user->empty());
  auto host = os_.hostname();
  ASSERT_TRUE(host.ok());
  EXPECT_FALSE(host->empty());

  // The agent's folders come from the system's own variables.
  auto programData = os_.getenv("ProgramData");
  ASSERT_TRUE(programData.has_value());
  EXPECT_TRUE(fs::is_directory(fs::u8path(*programData))) << *programData;
  std::string temp = os_.tempDir();
  EXPECT_TRUE(fs::is_directory(fs::u8path(temp))) << temp;
  // The system call for the temporary folder returns a trailing backslash. It has to be removed,
  // since paths are joined by adding one.
  EXPECT_NE(temp.back(), '\\');
}

}  // namespace
}  // namespace wdl::os
