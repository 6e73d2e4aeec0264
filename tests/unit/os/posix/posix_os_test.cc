#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "os/os.h"

namespace wdl::os {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

class PosixOsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = defaultOs().makeTempDir("", "wdl-os-test-");
    ASSERT_TRUE(dir.ok()) << dir.error().message();
    dir_ = *dir;
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string path(const std::string& name) const { return dir_ + "/" + name; }
  static void writeText(const std::string& p, const std::string& text) {
    std::ofstream(p, std::ios::binary) << text;
  }
  static std::string readText(const std::string& p) {
    std::stringstream s;
    s << std::ifstream(p, std::ios::binary).rdbuf();
    return s.str();
  }
  size_t entries() const {
    return static_cast<size_t>(std::distance(fs::directory_iterator(dir_), {}));
  }

  Os& os_ = defaultOs();
  std::string dir_;
};

TEST_F(PosixOsTest, BootTimeAgreesWithKernelBootRecord) {
  std::ifstream stat("/proc/stat");
  std::string key;
  long long btime = 0;
  while (stat >> key) {
    if (key == "btime") stat >> btime;
  }
  ASSERT_GT(btime, 0);
  auto boot = os_.bootTime();
  ASSERT_TRUE(boot.ok()) << boot.error().message();
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(boot->time_since_epoch()).count();
  // /proc/stat truncates to whole seconds; allow for that and for clock adjustments since boot.
  EXPECT_NEAR(static_cast<double>(seconds), static_cast<double>(btime), 2.0);
}

TEST_F(PosixOsTest, TimestampsOfMissingFileFail) {
  auto times = os_.timestamps(path("missing"));
  ASSERT_FALSE(times.ok());
  EXPECT_EQ(times.error().message(), "statx " + path("missing") + ": no such file or directory");
}

TEST_F(PosixOsTest, UpdateCreateTimeRenewsBirthAndKeepsEverythingElse) {
  const std::string p = path("state");
  writeText(p, "{\"state\":1}\n");
  ASSERT_EQ(::chmod(p.c_str(), 0640), 0);
  // Access and write times far in the past, with a fraction, so "kept" cannot be a coincidence.
  const timespec old[2] = {{1000000000, 123456789}, {1000000100, 987654321}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), old, 0), 0);
  auto before = os_.timestamps(p);
  ASSERT_TRUE(before.ok()) << before.error().message();
  struct stat st {};
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  const ino_t oldInode = st.st_ino;

  // File time stamps tick with the kernel's coarse clock (a few ms); let it move on.
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  ASSERT_FALSE(os_.osUpdateCreateTime(p)) << "update failed";

  auto after = os_.timestamps(p);
  ASSERT_TRUE(after.ok()) << after.error().message();
  EXPECT_GT(after->creationTime, before->creationTime);
  EXPECT_EQ(after->accessTime, before->accessTime);
  EXPECT_EQ(after->modifiedTime, before->modifiedTime);
  EXPECT_EQ(after->modifiedTime.time_since_epoch(),
            std::chrono::seconds(1000000100) + std::chrono::nanoseconds(987654321));
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  EXPECT_NE(st.st_ino, oldInode);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(readText(p), "{\"state\":1}\n");
  EXPECT_EQ(entries(), 1u) << "temporary copy left behind";
}

TEST_F(PosixOsTest, UpdateCreateTimeOfMissingFileFailsAndLeavesNothing) {
  Error err = os_.osUpdateCreateTime(path("missing"));
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "open " + path("missing") + ": no such file or directory");
  EXPECT_EQ(entries(), 0u);
}

TEST_F(PosixOsTest, AtomicFileReplacesOnlyOnCommit) {
  const std::string p = path("state");
  writeText(p, "old\n");
  {
    auto file = os_.createAtomicFile(p, 0666);
    ASSERT_TRUE(file.ok()) << file.error().message();
    ASSERT_FALSE((*file)->write("half"));
    // Dropped without commit, as after a failed write.
  }
  EXPECT_EQ(readText(p), "old\n");
  EXPECT_EQ(entries(), 1u);

  auto file = os_.createAtomicFile(p, 0666);
  ASSERT_TRUE(file.ok());
  ASSERT_FALSE((*file)->write("new\n"));
  ASSERT_FALSE((*file)->commit());
  EXPECT_EQ(readText(p), "new\n");
  EXPECT_EQ(entries(), 1u);
  mode_t mask = ::umask(0);
  ::umask(mask);
  struct stat st {};
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0666u & ~mask);
}

TEST_F(PosixOsTest, AtomicFileInMissingDirectoryFailsToCreate) {
  auto file = os_.createAtomicFile(path("no/such/state"), 0666);
  ASSERT_FALSE(file.ok());
  EXPECT_THAT(file.error().message(), StartsWith("open " + path("no/such/state") + ".tmp-"));
  EXPECT_THAT(file.error().message(), HasSubstr(": no such file or directory"));
}

TEST_F(PosixOsTest, FilesAndDirectories) {
  const std::string nested = path("a/b/c");
  ASSERT_FALSE(os_.mkdirAll(nested, 0700));
  EXPECT_TRUE(fs::is_directory(nested));
  EXPECT_FALSE(os_.mkdirAll(nested, 0700)) << "an existing directory is fine";
  writeText(path("file"), "x");
  Error blocked = os_.mkdirAll(path("file/sub"), 0700);
  ASSERT_TRUE(blocked);
  EXPECT_EQ(blocked.message(), "mkdir " + path("file") + ": not a directory");

  auto missing = os_.readFileIfExists(path("missing"));
  ASSERT_TRUE(missing.ok());
  EXPECT_FALSE(missing->has_value());
  auto dirRead = os_.readFileIfExists(dir_);
  ASSERT_FALSE(dirRead.ok());
  EXPECT_EQ(dirRead.error().message(), "read " + dir_ + ": is a directory");

  writeText(path("pid"), "a much longer old content\n");
  auto created = os_.createFile(path("pid"), 0666);
  ASSERT_TRUE(created.ok());
  ASSERT_FALSE((*created)->write("42\n"));
  ASSERT_FALSE((*created)->close());
  EXPECT_EQ(readText(path("pid")), "42\n");

  EXPECT_FALSE(os_.removeFile(path("pid")));
  EXPECT_FALSE(os_.removeFile(path("pid"))) << "removing a missing file is no error";
  EXPECT_FALSE(fs::exists(path("pid")));

  auto temp = os_.makeTempDir(dir_, "wdl-attachments");
  ASSERT_TRUE(temp.ok());
  EXPECT_THAT(*temp, StartsWith(dir_ + "/wdl-attachments"));
  EXPECT_TRUE(fs::is_directory(*temp));
}

TEST_F(PosixOsTest, ProcessFacts) {
  EXPECT_FALSE(os_.setenv("WDL_OS_TEST_VAR", "v=1"));
  EXPECT_EQ(os_.getenv("WDL_OS_TEST_VAR"), "v=1");
  EXPECT_FALSE(os_.setenv("WDL_OS_TEST_VAR", ""));
  EXPECT_EQ(os_.getenv("WDL_OS_TEST_VAR"), "") << "empty is a value, not unset";
  EXPECT_EQ(os_.getenv("WDL_OS_TEST_UNSET"), std::nullopt);

  EXPECT_EQ(os_.pid(), static_cast<int>(::getpid()));
  auto exe = os_.executablePath();
  ASSERT_TRUE(exe.ok());
  EXPECT_EQ(fs::path(*exe).filename(), "unit_os");
  auto user = os_.currentUser();
  ASSERT_TRUE(user.ok()) << user.error().message();
  EXPECT_FALSE(user->empty());
  auto host = os_.hostname();
  ASSERT_TRUE(host.ok());
  EXPECT_FALSE(host->empty());
}

}  // namespace
}  // namespace wdl::os
