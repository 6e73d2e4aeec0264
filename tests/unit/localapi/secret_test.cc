#include "localapi/secret.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "support/log_capture.h"
#include "unit/core/test_support.h"

namespace wdl::localapi {
namespace {

using ::testing::AllOf;
using ::testing::AnyOf;
using ::testing::Contains;
using ::testing::Each;

TEST(SecretFile, WrittenWholeForTheOwnerAloneAndLoggedByItsStart) {
  wdl::testing::LogCapture log;
  auto dir =
      std::filesystem::temp_directory_path() / ("wdl-secret-test-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  std::string path = (dir / "Wendrel" / "secret").string();
  std::string secret = "0123456789abcdef01234567";
  ::umask(0);  // even so, nobody but the owner may read it
  writeSecretFile(os::defaultOs(), (dir / "Wendrel").string(), path, 45123, secret);
  ::umask(022);
  Result<std::optional<std::string>> text = os::defaultOs().readFileIfExists(path);
  ASSERT_TRUE(text.ok() && text->has_value());
  EXPECT_EQ(**text, "PX_WDL_PORT=45123\nPX_WDL_SECRET=0123456789abcdef01234567\n");
#ifdef _WIN32
  // Windows has no mode bits: the access list lets in the system, administrators and the owner.
  EXPECT_THAT(core::testing::allowedTrustees(path),
              AllOf(Contains("OW"), Each(AnyOf("SY", "BA", "OW"))));
#else
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600);
#endif
  EXPECT_TRUE(log.contains("Proxy: 45123 01234...\n"));
  EXPECT_FALSE(log.contains(secret));

  // A directory in the way: the failure is logged, start-up goes on.
  std::filesystem::remove(path);
  std::filesystem::create_directory(path);
  writeSecretFile(os::defaultOs(), (dir / "Wendrel").string(), path, 0, "");
  EXPECT_TRUE(log.contains("Writing proxy secret failed! "));
  EXPECT_TRUE(log.contains("Proxy: 0 ...\n"));
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace wdl::localapi
