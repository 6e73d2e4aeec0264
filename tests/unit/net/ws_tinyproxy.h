// Runs a real tinyproxy on loopback for proxy tests, with a generated configuration.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "support/eventually.h"

namespace wdl::testing {

class TinyProxy {
 public:
  // The binary, or empty when tinyproxy is not installed.
  static std::string binary() {
    for (const char* p : {"/usr/bin/tinyproxy", "/usr/sbin/tinyproxy"}) {
      if (::access(p, X_OK) == 0) return p;
    }
    return {};
  }

  // Starts tinyproxy; with a user name, clients must send these Basic credentials. With an
  // outgoing address (another loopback address, such as 127.0.0.2), every connection the proxy
  // opens comes from there, so a server can tell proxied requests from direct ones.
  explicit TinyProxy(const std::string& user = "", const std::string& password = "",
                     const std::string& outgoingAddress = "") {
    dir_ = std::filesystem::temp_directory_path() /
           ("wdl-tinyproxy-" + std::to_string(::getpid()) + "-" + std::to_string(serial()++));
    std::filesystem::create_directories(dir_);
    for (int attempt = 0; attempt < 5 && pid_ <= 0; ++attempt) {
      port_ = freePort();
      std::ofstream conf(dir_ / "tinyproxy.conf");
      conf << "Port " << port_ << "\nListen 127.0.0.1\nTimeout 30\nMaxClients 20\n"
           << "Allow 127.0.0.1\nLogLevel Info\n";
      if (!user.empty()) conf << "BasicAuth " << user << " " << password << "\n";
      if (!outgoingAddress.empty()) conf << "Bind " << outgoingAddress << "\n";
      conf.close();
      start();
    }
  }

  ~TinyProxy() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status;
      ::waitpid(pid_, &status, 0);
    }
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  bool running() const { return pid_ > 0; }
  int port() const { return port_; }
  std::string log() const {
    std::ifstream in(dir_ / "tinyproxy.log");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

 private:
  static int& serial() {
    static int n = 0;
    return n;
  }

  static int freePort() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    return ntohs(addr.sin_port);
  }

  static bool accepts(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return ok;
  }

  void start() {
    std::string bin = binary();
    std::string conf = (dir_ / "tinyproxy.conf").string();
    std::string logPath = (dir_ / "tinyproxy.log").string();
    pid_t pid = ::fork();
    if (pid == 0) {
      int fd = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
      ::dup2(fd, 1);
      ::dup2(fd, 2);
      ::execl(bin.c_str(), bin.c_str(), "-d", "-c", conf.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    bool exited = false;
    bool listening = eventually([&] {
      int status;
      exited = ::waitpid(pid, &status, WNOHANG) == pid;
      return exited || accepts(port_);
    });
    if (exited) return;  // the port was taken: try another
    if (listening) {
      pid_ = pid;
      return;
    }
    ::kill(pid, SIGKILL);
    int status;
    ::waitpid(pid, &status, 0);
  }

  std::filesystem::path dir_;
  int port_ = 0;
  pid_t pid_ = -1;
};

}  // namespace wdl::testing
