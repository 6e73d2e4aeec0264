// collectd itself judges the agent's PUTVAL text: every line the sampler produces from this
// machine's figures (and the lines plugins print, passed on unchanged) is fed to a real collectd
// through its unixsock plugin and must be answered "0 Success"; the GAUGE values collectd then
// writes through its csv plugin must be the ones sent.
#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "monitoring/daemon.h"
#include "monitoring/system_collectors.h"
#include "process.h"
#include "support/eventually.h"

namespace wdl::monitoring {
namespace {

namespace fs = std::filesystem;
using boost::asio::local::stream_protocol;
using namespace std::chrono_literals;

constexpr const char* kCollectd = "/usr/sbin/collectd";
constexpr const char* kTypesDb = "/usr/share/collectd/types.db";

class Collectd {
 public:
  explicit Collectd(const std::string& dir) : dir_(dir) {
    std::ofstream conf(dir + "/collectd.conf");
    conf << "Hostname \"wdl-test\"\nFQDNLookup false\nInterval 20\n"
         << "BaseDir \"" << dir << "\"\nPIDFile \"" << dir << "/collectd.pid\"\n"
         << "TypesDB \"" << kTypesDb << "\"\n"
         << "LoadPlugin unixsock\n<Plugin unixsock>\n  SocketFile \"" << dir
         << "/sock\"\n</Plugin>\n"
         << "LoadPlugin csv\n<Plugin csv>\n  DataDir \"" << dir
         << "/csv\"\n  StoreRates false\n</Plugin>\n";
  }
  Error start() {
    auto p = e2e::Process::start({kCollectd, "-f", "-C", dir_ + "/collectd.conf"},
                                 {{"PATH", "/usr/sbin:/usr/bin:/bin"}});
    if (!p.ok()) return p.error();
    process_ = std::move(p).value();
    bool open = wdl::testing::eventually([&] {
      boost::system::error_code ec;
      socket_ = std::make_unique<stream_protocol::socket>(io_);
      socket_->connect(stream_protocol::endpoint(dir_ + "/sock"), ec);
      return !ec;
    });
    if (open) return Error();
    return Error::New("collectd did not open its socket: " + process_->err() + process_->out());
  }
  // Sends one command line (with its line feed) and returns collectd's one-line answer.
  std::string command(const std::string& line) {
    boost::asio::write(*socket_, boost::asio::buffer(line));
    std::string answer;
    boost::system::error_code ec;
    boost::asio::read_until(*socket_, boost::asio::dynamic_buffer(buffer_), '\n', ec);
    size_t end = buffer_.find('\n');
    if (end == std::string::npos) return "no answer: " + ec.message();
    answer = buffer_.substr(0, end);
    buffer_.erase(0, end + 1);
    return answer;
  }
  // Stops collectd. Values still queued for its write threads are dropped at shutdown, so a test
  // waits for what it needs to be written before it stops collectd.
  void stop() {
    socket_.reset();
    process_->signal(SIGTERM);
    (void)process_->wait(20000ms);
  }

 private:
  std::string dir_;
  boost::asio::io_context io_;
  std::unique_ptr<stream_protocol::socket> socket_;
  std::unique_ptr<e2e::Process> process_;
  std::string buffer_;
};

std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// The csv file collectd writes for an identifier holds "epoch,value" lines after a header.
std::string csvValueFor(const std::string& dir, const std::string& metric, int64_t ts) {
  // metric: plugin[-instance]/type[-instance]
  const std::string pluginDir = metric.substr(0, metric.find('/'));
  const std::string typePart = metric.substr(metric.find('/') + 1);
  fs::path folder = fs::path(dir) / "csv" / "AB-12345678" / pluginDir;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(folder, ec)) {
    const std::string name = entry.path().filename().string();
    if (name.rfind(typePart + "-", 0) != 0 || name.size() != typePart.size() + 11) continue;
    std::ifstream in(entry.path());
    std::stringstream whole;
    whole << in.rdbuf();
    // Only whole lines count: collectd may be writing the file as it is read.
    const std::string text = whole.str();
    for (size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos; at = end + 1) {
      const std::string line = text.substr(at, end - at);
      if (line.rfind(std::to_string(ts) + ".", 0) == 0 || line.rfind(std::to_string(ts) + ",", 0) == 0) {
        return line.substr(line.find(',') + 1);
      }
    }
  }
  return "";
}

TEST(Collectd, AcceptsEveryLineTheSamplerProducesAndKeepsTheGaugeValues) {
  if (!fs::exists(kCollectd) || !fs::exists(kTypesDb)) {
    FAIL() << "collectd is missing: install Debian's collectd-core (./run setup does)";
  }
  std::string dir = e2e::makeTempDir();
  Collectd collectd(dir);
  ASSERT_FALSE(collectd.start()) << "collectd did not start";

  auto daemon = Daemon::NewDaemon(20s, "1", "AB-12345678", {}, {});
  osSetupCollectors(*daemon);
  std::string text = daemon->CollectData(LevelAll);
  // Lines of the kind plugins print, which the agent passes on as they are.
  text += "PUTVAL AB-12345678/exec-plugin/gauge-temperature interval=20 N:21.5\n";
  text += "PUTVAL AB-12345678/exec-plugin/if_octets-eth9 interval=20 N:100:200\n";
  std::vector<std::string> lines = splitLines(text);
  ASSERT_GT(lines.size(), 6u) << text;

  std::map<std::string, std::pair<int64_t, std::string>> gauges;  // metric -> (time, value)
  for (const std::string& line : lines) {
    EXPECT_EQ(collectd.command(line + "\n").rfind("0 Success", 0), 0u) << line;
    // PUTVAL AB-12345678/<metric> interval=20 <ts>:<v>
    const std::string id = line.substr(7, line.find(' ', 7) - 7);
    const std::string metric = id.substr(id.find('/') + 1);
    if (metric.starts_with("memory/") || metric.starts_with("df-")) {
      const std::string values = line.substr(line.rfind(' ') + 1);
      gauges[metric] = {std::stoll(values.substr(0, values.find(':'))),
                        values.substr(values.find(':') + 1)};
    }
  }
  ASSERT_FALSE(gauges.empty());
  // collectd answers a PUTVAL once the values are queued; its csv plugin writes them a little
  // later, from a thread of its own.
  for (const auto& [metric, sent] : gauges) {
    std::string written;
    ASSERT_TRUE(wdl::testing::eventually([&] {
      return !(written = csvValueFor(dir, metric, sent.first)).empty();
    })) << metric
        << " was not written";
    EXPECT_EQ(std::stod(written), std::stod(sent.second)) << metric;
  }
  collectd.stop();
  fs::remove_all(dir);
}

}  // namespace
}  // namespace wdl::monitoring
