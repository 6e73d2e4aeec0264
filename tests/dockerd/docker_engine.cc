/*
 * Runs a private dockerd for a test and talks to it through the docker CLI. Start launches the
 * process and polls it with docker() until it answers; importImage and runSleeper are also thin
 * layers over docker(), so they need a started engine. daemon_ is the sole record of whether an
 * engine is running: Start, Stop and the destructor all go by it. Data, socket and image files
 * live under dir_, so images outlast a Stop and a new Start and vanish with the object.
 */
#include "docker_engine.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

namespace wdl::dockerd {

namespace {

constexpr const char* kDockerd = "/usr/sbin/dockerd";
constexpr const char* kDocker = "/usr/bin/docker";  // Debian's CLI, not any other on PATH
constexpr const char* kBusybox = "/bin/busybox";
constexpr auto kStartLimit = std::chrono::seconds(60);

e2e::Env engineEnv() {
  return {{"PATH", "/usr/sbin:/usr/bin:/sbin:/bin"}, {"HOME", "/root"}};
}

// Only the end is trimmed. The destructor counts on this when it splits an id list, as a final
// newline would otherwise remain.
std::string trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
  return s;
}

// What this machine lacks to run an engine, or nothing.
Error missingPieces() {
  if (geteuid() != 0) return Error::New("the Docker engine tests need root (dockerd runs as root)");
  for (const char* bin : {kDockerd, kDocker}) {
    if (access(bin, X_OK) != 0) {
      return Error::New(std::string(bin) + " is missing: install docker.io (./run setup)");
    }
  }
  if (access(kBusybox, X_OK) != 0) {
    return Error::New("/bin/busybox is missing: install busybox-static (./run setup)");
  }
  // The error_code overloads report failure through ec instead of throwing. A missing directory
  // and an empty one are treated alike.
  std::error_code ec;
  if (!std::filesystem::exists("/sys/fs/cgroup", ec) ||
      std::filesystem::is_empty("/sys/fs/cgroup", ec)) {
    return Error::New("no cgroup file system at /sys/fs/cgroup: dockerd cannot run containers");
  }
  return Error();
}

}  // namespace

// socket_ is built from dir_, so dir_ must stay declared before it in the class.
DockerEngine::DockerEngine() : dir_(e2e::makeTempDir()), socket_(dir_ + "/docker.sock") {}

// The order matters: containers can be removed only while the engine still answers, and the
// directory only after the engine has let go of it.
DockerEngine::~DockerEngine() {
  if (daemon_) {
    // Leave no container behind in the shared containerd state.
    if (Result<std::string> ids = docker({"ps", "-aq"}); ids.ok() && !ids->empty()) {
      std::vector<std::string> args = {"rm", "-f"};
      size_t at = 0;
      // Splits the ids by line: "aa\nbb" yields "aa" at 0, moves on to 3, finds no further newline
      // and ends with "bb".
      while (at < ids->size()) {
        size_t nl = ids->find('\n', at);
        args.push_back(ids->substr(at, nl == std::string::npos ? std::string::npos : nl - at));
        if (nl == std::string::npos) break;
        at = nl + 1;
      }
      (void)docker(args);
    }
  }
  Stop();
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

Error DockerEngine::Start() {
  if (Error err = missingPieces()) return err;
  // Starting a running engine is a successful no-op.
  if (daemon_) return Error();
  Result<std::unique_ptr<e2e::Process>> p = e2e::Process::start(
      {kDockerd, "--data-root", dir_ + "/data", "--exec-root", dir_ + "/exec", "--pidfile",
       dir_ + "/docker.pid", "--host", endpoint(), "--iptables=false", "--ip6tables=false",
       "--bridge=none", "--userland-proxy=false"},
      engineEnv(), dir_);
  if (!p.ok()) return Error::New("cannot start dockerd: " + p.error().message());
  daemon_ = std::move(*p);
  auto end = std::chrono::steady_clock::now() + kStartLimit;
  while (std::chrono::steady_clock::now() < end) {
    // Asking for the server's version makes the CLI contact the daemon, so success shows that it
    // accepts requests.
    if (docker({"version", "--format", "{{.Server.Version}}"}).ok()) return Error();
    // Serves both as the pause between attempts and as an early way out if dockerd exits.
    if (daemon_->wait(std::chrono::milliseconds(100))) break;  // it gave up
  }
  std::string log = daemon_->err();
  if (log.size() > 4000) log = log.substr(log.size() - 4000);
  // Leaves the object in its stopped state, so Stop does nothing and Start may be tried again.
  daemon_.reset();
  return Error::New("dockerd did not come up; its last words:\n" + log);
}

void DockerEngine::Stop() {
  if (!daemon_) return;
  daemon_->signal(SIGTERM);
  // dockerd gets 30 seconds to shut down in order before it is killed.
  if (!daemon_->wait(std::chrono::seconds(30))) daemon_->signal(SIGKILL);
  daemon_.reset();
}

Result<std::string> DockerEngine::docker(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {kDocker, "--host", endpoint()};
  argv.insert(argv.end(), args.begin(), args.end());
  e2e::RunResult r = e2e::runProcess(argv, engineEnv(), std::chrono::seconds(60));
  if (r.exitStatus != 0) {
    std::string cmd;
    // Rebuilds the command for the message, as in "docker rmi gone:1: ...".
    for (const std::string& a : args) cmd += " " + a;
    return Error::New("docker" + cmd + ": " + trim(r.err) + (r.timedOut ? " (timed out)" : ""));
  }
  return trim(r.out);
}

Result<std::string> DockerEngine::importImage(const std::string& name) {
  std::string root = dir_ + "/root";
  std::error_code ec;
  std::filesystem::create_directories(root + "/bin", ec);
  // Overwriting lets importImage be called again for another name with the same root directory.
  std::filesystem::copy_file(kBusybox, root + "/bin/busybox",
                             std::filesystem::copy_options::overwrite_existing, ec);
  if (ec) return Error::New("cannot copy busybox: " + ec.message());
  for (const char* applet : {"sh", "sleep"}) {
    // create_symlink fails on an existing name, so a link from an earlier call has to go first.
    std::filesystem::remove(root + "/bin/" + applet, ec);
    // busybox picks its applet from the name it is called by. The link target is relative, so it
    // also resolves inside the container.
    std::filesystem::create_symlink("busybox", root + "/bin/" + applet, ec);
  }
  std::string tar = dir_ + "/root.tar";
  // With -C and "." the archive holds paths relative to the root, which become the image's top
  // level.
  e2e::RunResult t = e2e::runProcess({"/bin/tar", "-C", root, "-cf", tar, "."}, engineEnv());
  if (t.exitStatus != 0) return Error::New("tar: " + t.err);
  return docker({"import", tar, name});
}

Result<std::string> DockerEngine::runSleeper(const std::string& name, const std::string& image,
                                             const std::vector<std::string>& extraArgs) {
  // sleep ignores SIGTERM as process 1: a short stop time-out keeps engine stops quick.
  std::vector<std::string> args = {"run", "-d", "--network", "none", "--stop-timeout", "1",
                                   "--name", name};
  // Extra options must come before the image, because docker run takes whatever follows it as the
  // container's command.
  args.insert(args.end(), extraArgs.begin(), extraArgs.end());
  args.push_back(image);
  args.push_back("/bin/sleep");
  args.push_back("3600");
  return docker(args);
}

}  // namespace wdl::dockerd
