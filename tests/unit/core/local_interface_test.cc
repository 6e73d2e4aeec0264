#include "core/local_interface.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "support/log_capture.h"
#include "test_support.h"

namespace wdl::core {
namespace {

using ::testing::AllOf;
using ::testing::AnyOf;
using ::testing::Contains;
using ::testing::Each;

TEST(ListenAddress, OptionOverSavedValues) {
  struct Case {
    std::string option;
    std::string address;
    int port;
    bool ok;
  } cases[] = {
      {"127.0.0.1:0", "127.0.0.1", 45000, true},  // the default keeps the saved port
      {"0.0.0.0:8080", "0.0.0.0", 8080, true},
      {"", "10.0.0.5", 45000, true},  // empty: the saved address and port unchanged
      {"127.0.0.1:abc", "127.0.0.1", 45000, true},
      {"127.0.0.1:99999", "127.0.0.1", 45000, true},
      {"127.0.0.1", "", 0, false},
      {"127.0.0.1:1:2", "", 0, false},
  };
  for (const auto& tc : cases) {
    Result<ListenAddress> got = listenAddress(tc.option, {"10.0.0.5", 45000});
    ASSERT_EQ(got.ok(), tc.ok) << tc.option;
    if (!tc.ok) {
      EXPECT_EQ(got.error().message(), "--listen requires <interface-ip>:<port> argument");
      continue;
    }
    EXPECT_EQ(got->address, tc.address) << tc.option;
    EXPECT_EQ(got->port, tc.port) << tc.option;
  }
}

TEST(ProxySecretFile, WrittenWholeForTheOwnerAloneAndLoggedByItsStart) {
  wdl::testing::LogCapture log;
  auto dir =
      std::filesystem::temp_directory_path() / ("wdl-secret-test-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  std::string path = (dir / "Wendrel" / "secret").string();
  std::string secret = "0123456789abcdef01234567";
  ::umask(0);  // even so, nobody but the owner may read it
  writeProxySecret(os::defaultOs(), (dir / "Wendrel").string(), path, 45123, secret);
  ::umask(022);
  Result<std::optional<std::string>> text = os::defaultOs().readFileIfExists(path);
  ASSERT_TRUE(text.ok() && text->has_value());
  EXPECT_EQ(**text, "PX_WDL_PORT=45123\nPX_WDL_SECRET=0123456789abcdef01234567\n");
#ifdef _WIN32
  // Windows has no mode bits: the access list lets in the system, administrators and the owner.
  EXPECT_THAT(testing::allowedTrustees(path), AllOf(Contains("OW"), Each(AnyOf("SY", "BA", "OW"))));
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
  writeProxySecret(os::defaultOs(), (dir / "Wendrel").string(), path, 0, "");
  EXPECT_TRUE(log.contains("Writing proxy secret failed! "));
  EXPECT_TRUE(log.contains("Proxy: 0 ...\n"));
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace wdl::core
