#include "core/state.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/printf_format.h"
#include "support/files.h"
#include "support/log_capture.h"
#include "test_support.h"

namespace wdl::core {
namespace {

namespace fs = std::filesystem;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using testing::FakeOs;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testing::PerOs;
using testing::windowsText;
using wdl::testing::LogCapture;

// The comparison is byte for byte, so key order, the absence of spaces, {} for an empty map and
// the single closing newline are all part of the format. A new field in the record needs its key
// added here and in kFullFile.
const char kFreshFile[] =
    "{\"client_id\":\"c1\",\"state\":0,\"shutdown_kind\":\"\",\"script_extra_env\":{},"
    "\"metrova_hostname\":\"\",\"metrova_id\":\"\",\"metrova_plugins\":{},\"port\":0,"
    "\"ip_addr\":\"127.0.0.1\",\"mon_features\":\"none\",\"docker_features\":0,"
    "\"docker_host\":\"\",\"enable_login\":\"off\",\"log_level\":0}\n";

// Changes each field of the fresh record except the client id and the address, so a field lost in
// encoding, decoding or saving shows up as a difference. The id stays c1 because load() passes c1,
// and a record with another id would be turned down.
AgentState fullState() {
  AgentState s = freshState("c1");
  s.State = StateOperational;
  s.ShutdownKind = "reboot";
  // Z_VAR is given before A_VAR, yet kFullFile has A_VAR first, which pins the sorted output. The
  // value a&b<c> holds the three characters that must be escaped.
  s.ScriptExtraEnv = {{"Z_VAR", "a&b<c>"}, {"A_VAR", "1"}};
  s.MetrovaHostname = "metrova.test";
  s.MetrovaId = "m-1";
  // One plugin has no arguments and one has two: kFullFile leaves the arguments key out for disk
  // instead of writing an empty list.
  s.MetrovaPlugins = {{"disk", {"C:\\plugins\\disk.ps1", {}}},
                      {"cpu", {"cpu.ps1", {"-x", "<all>"}}}};
  s.Port = 45000;
  s.MonFeatures = "all";
  s.DockerFeatures = 2;
  s.DockerHost = "unix:///var/run/docker.sock";
  s.EnableLogin = "on";
  s.LogLevel = 1;
  return s;
}

const char kFullFile[] =
    "{\"client_id\":\"c1\",\"state\":1,\"shutdown_kind\":\"reboot\","
    "\"script_extra_env\":{\"A_VAR\":\"1\",\"Z_VAR\":\"a\\u0026b\\u003cc\\u003e\"},"
    "\"metrova_hostname\":\"metrova.test\",\"metrova_id\":\"m-1\","
    "\"metrova_plugins\":{\"cpu\":{\"executable\":\"cpu.ps1\",\"arguments\":[\"-x\","
    "\"\\u003call\\u003e\"]},\"disk\":{\"executable\":\"C:\\\\plugins\\\\disk.ps1\"}},"
    "\"port\":45000,\"ip_addr\":\"127.0.0.1\",\"mon_features\":\"all\",\"docker_features\":2,"
    "\"docker_host\":\"unix:///var/run/docker.sock\",\"enable_login\":\"on\",\"log_level\":1}\n";

TEST(StateFileFormatTest, EncodesKeysInOrderMapsSortedAndHtmlCharsEscaped) {
  EXPECT_EQ(encodeStateFile(freshState("c1")), kFreshFile);
  EXPECT_EQ(encodeStateFile(fullState()), kFullFile);
}

TEST(StateFileFormatTest, DecodesWhatItEncodes) {
  auto decoded = decodeState(kFullFile);
  ASSERT_TRUE(decoded.ok()) << decoded.error().message();
  EXPECT_EQ(decoded->record, fullState());
  // These flags tell a map that was present in the text from one that was missing, a difference
  // the record's own empty maps could not show.
  EXPECT_TRUE(decoded->hasScriptExtraEnv && decoded->hasMetrovaPlugins);
}

TEST(StateFileFormatTest, ToleratesUnknownAndMissingKeysRejectsWrongTypes) {
  // future_key stands for a key this reader does not know and is skipped, while a null port counts
  // as missing and leaves 0.
  auto partial = decodeState("{\"client_id\":\"c1\",\"state\":2,\"future_key\":[1],\"port\":null}");
  ASSERT_TRUE(partial.ok()) << partial.error().message();
  EXPECT_EQ(partial->record.State, StateStranded);
  EXPECT_EQ(partial->record.IpAddr, "");
  EXPECT_FALSE(partial->hasScriptExtraEnv);
  // Unlike encodeStateFile, this form writes null for a map the text did not have, and it ends
  // without a newline. StateStore logs a loaded record in the same form.
  EXPECT_EQ(encodeDecodedState(*partial),
            "{\"client_id\":\"c1\",\"state\":2,\"shutdown_kind\":\"\",\"script_extra_env\":null,"
            "\"metrova_hostname\":\"\",\"metrova_id\":\"\",\"metrova_plugins\":null,\"port\":0,"
            "\"ip_addr\":\"\",\"mon_features\":\"\",\"docker_features\":0,\"docker_host\":\"\","
            "\"enable_login\":\"\",\"log_level\":0}");

  // The inputs go from text that is cut off or not JSON, through valid JSON that is not an object,
  // to objects with one member of the wrong type. 1.5 is no integer, and 99999999999 is one but
  // does not fit into 32 bits.
  for (const char* bad : {"", "{\"client_id\":\"c1\",\"sta", "not json", "[1,2]", "\"text\"",
                          "{\"state\":\"1\"}", "{\"state\":1.5}", "{\"port\":99999999999}",
                          "{\"client_id\":7}", "{\"script_extra_env\":{\"A\":1}}",
                          "{\"metrova_plugins\":{\"p\":{\"arguments\":\"-x\"}}}"}) {
    EXPECT_FALSE(decodeState(bad).ok()) << bad;
  }
}

class StateStoreTest : public ::testing::Test {
 protected:
  // Only the directory is made here. Whether path_ becomes a file, a directory, a link or stays
  // missing is up to the test.
  void SetUp() override {
    auto dir = os::defaultOs().makeTempDir("", "wdl-state-test-");
    ASSERT_TRUE(dir.ok());
    dir_ = *dir;
    path_ = dir_ + "/state";
  }
  void TearDown() override { fs::remove_all(dir_); }

  // The temporary stream is closed at the end of the statement, so the text is on disk before a
  // store reads it. An existing file is truncated first.
  void writeFile(const std::string& text) { std::ofstream(path_, std::ios::binary) << text; }
  std::string readFile() const { return wdl::testing::readFile(path_); }
  // Asks the real platform, so a boot time set in os_ has no influence. A failure is recorded, and
  // zero-initialised times are returned so that the test can run on.
  os::FileTimes times() {
    auto t = os::defaultOs().timestamps(path_);
    EXPECT_TRUE(t.ok()) << t.error().message();
    return t.ok() ? *t : os::FileTimes{};
  }
  // Loads with the real file times; returns the log lines.
  std::vector<std::string> load(StateStore& store, const std::string& clientId = "c1") {
    LogCapture log;
    store.loadState(path_, clientId);
    return log.lines();
  }

  // GoogleTest builds a new fixture for each test, so a boot time set here does not carry over.
  // While boot is unset the real one is used, and a file just written is younger than that.
  FakeOs os_;
  std::string dir_;
  std::string path_;
};

TEST_F(StateStoreTest, LoadsARecordOfThisIncarnationAndFillsDefaults) {
  writeFile("{\"client_id\":\"c1\",\"state\":1,\"log_level\":1,\"port\":45000}\n");
  StateStore store(os_);
  std::vector<std::string> lines = load(store);
  ASSERT_EQ(lines.size(), 3u) << ::testing::PrintToString(lines);
  EXPECT_THAT(lines[0], ::testing::StartsWith("State file creation time:"));
  EXPECT_THAT(lines[1], ::testing::StartsWith("System boot time:"));
  // The log shows the record as decoded, before defaults go in: the missing maps print as null,
  // and mon_features gets its "none" only in the snapshot checked below.
  EXPECT_EQ(lines[2], "WD10 state loaded from " + path_ +
                          ": {\"client_id\":\"c1\",\"state\":1,\"shutdown_kind\":\"\","
                          "\"script_extra_env\":null,\"metrova_hostname\":\"\",\"metrova_id\":\"\","
                          "\"metrova_plugins\":null,\"port\":45000,\"ip_addr\":\"\","
                          "\"mon_features\":\"\",\"docker_features\":0,\"docker_host\":\"\","
                          "\"enable_login\":\"\",\"log_level\":1}");
  EXPECT_EQ(store.snapshot().State, StateOperational);
  EXPECT_EQ(store.snapshot().Port, 45000);
  EXPECT_EQ(store.snapshot().MonFeatures, "none");
  EXPECT_EQ(store.snapshot().EnableLogin, "off");
  EXPECT_EQ(store.snapshot().IpAddr, "") << "no default for the address of a loaded record";
  EXPECT_TRUE(store.debugEnabled());
}

TEST_F(StateStoreTest, EveryUnusableFileGivesAFreshBoot) {
  struct Case {
    const char* name;
    std::optional<std::string> content;  // nullopt: no file
    std::vector<std::string> tail;       // the last log lines
  };
  const std::string p = path_;
  const Case cases[] = {
      {"missing", std::nullopt, {"No state file: this is a fresh boot"}},
      {"other incarnation",
       "{\"client_id\":\"old\",\"state\":1}",
       {"State file " + p + " has a client_id from a different incarnation: old",
        "This is a fresh boot"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears what the previous case wrote. Removing a file that does not exist is no error for
    // this call, so the first case passes too.
    fs::remove(path_);
    if (c.content) writeFile(*c.content);
    StateStore store(os_);
    std::vector<std::string> lines = load(store);
    ASSERT_GE(lines.size(), c.tail.size());
    // The lines before the tail depend on whether the file times could be read, so only the last
    // ones are compared. The size check above keeps lines.end() - c.tail.size() inside the vector.
    EXPECT_THAT(std::vector<std::string>(lines.end() - c.tail.size(), lines.end()),
                ElementsAreArray(c.tail));
    EXPECT_EQ(store.snapshot(), freshState("c1"));
  }
  // Broken content: empty, half-written, not JSON, not an object.
  for (const char* broken : {"", "{\"client_id\":\"c1\",\"state\":1", "garbage", "[]"}) {
    SCOPED_TRACE(broken);
    writeFile(broken);
    StateStore store(os_);
    std::vector<std::string> lines = load(store);
    ASSERT_GE(lines.size(), 2u);
    // Only the start of the line is fixed, because the parser's own message follows it and differs
    // from input to input.
    EXPECT_THAT(lines[lines.size() - 2],
                ::testing::StartsWith("Error parsing state file " + p + ": "));
    EXPECT_EQ(lines.back(), "Acting like a fresh boot");
    EXPECT_EQ(store.snapshot(), freshState("c1"));
  }
}

TEST_F(StateStoreTest, MissingFileWarnsAboutTimestampsFirst) {
  const PerOs why{"statx " + path_ + ": no such file or directory",
                  "GetFileAttributesEx " + path_ + ": " + windowsText(testing::kFileNotFound)};
  StateStore store(os_);
  EXPECT_THAT(load(store),
              ElementsAre("Warning: failure getting timestamps for state file: " + why.here() +
                              ". Boot bundle may not rerun if Wendrel is restarted.",
                          "No state file: this is a fresh boot"));
}

TEST_F(StateStoreTest, UnreadableFileAndNoPath) {
  fs::create_directory(path_);
  // Windows does not open a directory as a file at all.
  const PerOs why{"read " + path_ + ": is a directory",
                  "open " + path_ + ": " + windowsText(testing::kAccessDenied)};
  StateStore store(os_);
  std::vector<std::string> lines = load(store);
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[lines.size() - 2], "Error opening state file " + path_ + ": " + why.here());
  EXPECT_EQ(lines.back(), "Acting like a fresh boot");

  LogCapture log;
  StateStore off(os_);
  off.loadState("", "c1");
  off.saveState("");
  EXPECT_THAT(log.lines(), ElementsAre("Not using state: acting like a fresh boot"));
  EXPECT_EQ(off.snapshot(), freshState("c1"));
}

TEST_F(StateStoreTest, FileFromBeforeTheBootIsNotReadAndIsStampedForThisBoot) {
  const std::string operational = "{\"client_id\":\"c1\",\"state\":1}\n";
  writeFile(operational);
  const os::FileTimes created = times();
  // The machine "booted" just after the file was written.
  const os::TimePoint boot = created.creationTime + std::chrono::nanoseconds(1);
  os_.boot = boot;
  std::this_thread::sleep_for(std::chrono::milliseconds(30));  // let file time stamps move on

  StateStore first(os_);
  std::vector<std::string> lines = load(first);
  EXPECT_EQ(first.snapshot(), freshState("c1")) << "an operational record of an earlier boot";
  EXPECT_THAT(lines, Contains("State file creation time " +
                              printf_format::timeString(created.creationTime) +
                              " predates boot time " + printf_format::timeString(boot)));
  EXPECT_EQ(lines.back(), "Acting like a fresh boot");
  EXPECT_EQ(readFile(), operational) << "the file stays as it was until the next save";
  const os::FileTimes stamped = times();
  EXPECT_GT(stamped.creationTime, boot);
  EXPECT_EQ(stamped.modifiedTime, created.modifiedTime);

  // A restart within the same boot reads it.
  StateStore second(os_);
  load(second);
  EXPECT_EQ(second.snapshot().State, StateOperational);
}

TEST_F(StateStoreTest, FreshBootRuleWarningsAndOtherOsTypes) {
  writeFile("{\"client_id\":\"c1\",\"state\":1}\n");
  // The optional holds a Result, so it can carry an error as well as a time; FakeOs::bootTime()
  // then returns this error instead of asking the platform.
  os_.boot = Error::New("no uptime");
  StateStore noBoot(os_);
  std::vector<std::string> lines = load(noBoot);
  EXPECT_THAT(lines, Contains("Warning: failure getting system boot time: no uptime. Boot bundle "
                              "may not rerun if Wendrel is restarted."));
  EXPECT_EQ(noBoot.snapshot().State, StateOperational) << "loading goes on without the rule";

  // Fails just the stamping step and inherits the rest, so the load reaches the point where the
  // old file should get its new creation time.
  struct NoStampOs : FakeOs {
    Error osUpdateCreateTime(const std::string&) override { return Error::New("read-only"); }
  } noStamp;
  // With the latest possible time as boot, any file predates it.
  noStamp.boot = os::TimePoint::max();
  StateStore stampless(noStamp);
  {
    LogCapture log;
    stampless.loadState(path_, "c1");
    EXPECT_EQ(log.lines().back(),
              "Warning: Could not update create time of " + path_ +
                  ": read-only. Boot bundle may rerun if Wendrel is restarted.");
  }
  // The file says state 1, so a booting state proves that the old record stays unused even when
  // the file cannot be stamped.
  EXPECT_EQ(stampless.snapshot().State, StateBooting);

  os_.boot = os::TimePoint::max();
  // The second argument names the OS type. For "linux" the creation time rule is off, so the
  // record loads although the boot time is still the maximum; the single log line is the one for
  // the loaded record.
  StateStore otherOs(os_, "linux");
  lines = load(otherOs);
  EXPECT_EQ(lines.size(), 1u) << "no file times without the rule";
  EXPECT_EQ(otherOs.snapshot().State, StateOperational);
}

TEST_F(StateStoreTest, SaveWritesTheFileFormatAtomically) {
  const std::string old = "{\"client_id\":\"c1\",\"state\":0} and a much longer old content\n";
  writeFile(old);
  // A second name for the old file: a rewrite in place would show through it, a rename does not.
  fs::create_hard_link(path_, dir_ + "/old-link");
  StateStore store(os_);
  store.update([](AgentState& s) { s = fullState(); });
  LogCapture log;
  store.saveState(path_);
  EXPECT_THAT(log.lines(), IsEmpty());
  EXPECT_EQ(readFile(), kFullFile);
  std::stringstream linked;
  linked << std::ifstream(dir_ + "/old-link", std::ios::binary).rdbuf();
  EXPECT_EQ(linked.str(), old) << "replaced by rename, not rewritten in place";
  // The extra link has to go before the count, which then expects exactly one entry, the state
  // file.
  fs::remove(dir_ + "/old-link");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), {}), 1) << "no temporary file left";
  // What is saved reads back as it was.
  StateStore reloaded(os_);
  load(reloaded);
  EXPECT_EQ(reloaded.snapshot(), fullState());
}

TEST_F(StateStoreTest, TextAfterTheStateValueIsIgnored) {
  // Reading stops after the first complete JSON value. The third tail is an object with another
  // client id, which would lead to a fresh boot if it were taken into account.
  for (const char* tail : {"\n\n", "garbage\n", "{\"client_id\":\"other\"}", "]]"}) {
    SCOPED_TRACE(tail);
    writeFile(std::string("{\"client_id\":\"c1\",\"state\":1}") + tail);
    StateStore store(os_);
    std::vector<std::string> lines = load(store);
    EXPECT_THAT(lines, Contains(HasSubstr("WD10 state loaded from ")));
    EXPECT_EQ(store.snapshot().State, StateOperational);
  }
}

TEST_F(StateStoreTest, SaveKeepsTheModeAndWritesThroughALink) {
  const std::string target = dir_ + "/real-state";
  std::ofstream(target) << "{}";
  fs::permissions(target, fs::perms::owner_read | fs::perms::owner_write);
  // A relative target counts from the link's directory, not from the working directory, so the
  // save has to resolve it that way to reach real-state.
  fs::create_symlink("real-state", path_);  // relative, as an operator would make it
  StateStore store(os_);
  store.update([](AgentState& s) { s = fullState(); });
  LogCapture log;
  store.saveState(path_);
  // The second save meets the file that the first one put in place, so the link and the mode have
  // to survive a replacement twice.
  store.saveState(path_);
  EXPECT_THAT(log.lines(), IsEmpty());
  EXPECT_TRUE(fs::is_symlink(path_)) << "the link stays a link";
  std::stringstream content;
  content << std::ifstream(target, std::ios::binary).rdbuf();
  EXPECT_EQ(content.str(), kFullFile);
  EXPECT_EQ(fs::status(target).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  // The two entries are the link and its target.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), {}), 2) << "no temporary file left";
}

TEST_F(StateStoreTest, LoadRemovesTheLeftoversOfInterruptedSaves) {
  writeFile("{\"client_id\":\"c1\",\"state\":1}\n");
  for (const char* name : {"/state.tmp-123-0-456", "/state.tmp-9-9-9"}) {
    std::ofstream(dir_ + name) << "{\"client_id\":";
  }
  std::ofstream(dir_ + "/state.other") << "kept";
  StateStore store(os_);
  load(store);
  EXPECT_EQ(store.snapshot().State, StateOperational);
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir_)) names.push_back(e.path().filename().string());
  EXPECT_THAT(names, ::testing::UnorderedElementsAre("state", "state.other"));
}

TEST_F(StateStoreTest, ASavedFileBelongsToTheCurrentBoot) {
  // A file from an earlier boot: the boot lies after its creation.
  writeFile("{\"client_id\":\"c1\",\"state\":1}\n");
  const os::TimePoint boot = times().creationTime + std::chrono::nanoseconds(1);
  os_.boot = boot;
  // File time stamps can advance in coarse ticks; without the pause the saved file might get a
  // creation time that is not yet after the boot.
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  StateStore store(os_);
  store.update([](AgentState& s) {
    s = freshState("c1");
    s.State = StateStranded;
  });
  store.saveState(path_);
  // The rename gave a new file whose creation time is after the boot: the next start loads it.
  EXPECT_GT(times().creationTime, boot);
  StateStore next(os_);
  load(next);
  EXPECT_EQ(next.snapshot().State, StateStranded);
  // With the real boot time as well.
  os_.boot.reset();
  // With boot unset again, FakeOs passes the question on to the platform.
  StateStore real(os_);
  load(real);
  EXPECT_EQ(real.snapshot().State, StateStranded);
}

TEST_F(StateStoreTest, SaveFailuresAreLoggedAndKeepTheOldFile) {
  StateStore store(os_);
  store.update([](AgentState& s) { s = freshState("c1"); });
  {
    LogCapture log;
    store.saveState(dir_ + "/missing/state");
    std::vector<std::string> lines = log.lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_THAT(lines[0], ::testing::StartsWith("Error creating state file " + dir_ +
                                                "/missing/state: open "));
    EXPECT_EQ(lines[1], "This may cause problems if WDL is restarted");
  }

  // Stands in for a full disk: the temporary file can be created, but the first write to it fails.
  struct FailingWriteOs : FakeOs {
    struct File : os::AtomicFile {
      Error write(std::string_view) override {
        return Error::New("write: no space left on device");
      }
      // A commit after the failed write would bring this message into the log, and the exact
      // comparison of the lines below would fail.
      Error commit() override { return Error::New("unexpected commit"); }
    };
    Result<std::unique_ptr<os::AtomicFile>> createAtomicFile(const std::string&, int) override {
      return std::unique_ptr<os::AtomicFile>(std::make_unique<File>());
    }
  } full;
  writeFile("old\n");
  StateStore onFullDisk(full);
  onFullDisk.update([](AgentState& s) { s = freshState("c1"); });
  LogCapture log;
  onFullDisk.saveState(path_);
  EXPECT_THAT(log.lines(),
              ElementsAre("Error writing state file " + path_ + ": write: no space left on device",
                          "This may cause problems if WDL is restarted"));
  EXPECT_EQ(readFile(), "old\n");
  // A failed save costs nothing in memory: the record stays as updated and can be saved again.
  EXPECT_EQ(onFullDisk.snapshot(), freshState("c1"));
}

TEST_F(StateStoreTest, LogLevel) {
  StateStore store(os_);
  // Gives the store a fresh record first, whose log level is 0.
  store.loadState("", "c1");
  EXPECT_FALSE(store.debugEnabled());
  store.setLogLevel(1);
  EXPECT_TRUE(store.debugEnabled());
  store.setLogLevel(3);
  EXPECT_TRUE(store.debugEnabled()) << "any level above 0 is debug";
  store.setLogLevel(0);
  EXPECT_FALSE(store.debugEnabled());
}

}  // namespace
}  // namespace wdl::core
