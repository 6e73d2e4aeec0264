// An engine that hangs, on a Unix socket of its own: it accepts connections and reads requests,
// but never answers them, except (when `pings` is on) the ping, answered at once, and the event
// stream, whose answer starts and then stays quiet. This is what a wedged engine looks like to
// its clients, which a real dockerd will not do on request.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace wdl::docker::testing {

class StalledEngine {
 public:
  explicit StalledEngine(bool pings) : pings_(pings) {
    dir_ = (std::filesystem::temp_directory_path() / "wdl-stalled-engine-XXXXXX").string();
    if (!mkdtemp(dir_.data())) std::abort();
    socket_ = dir_ + "/docker.sock";
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    socket_.copy(addr.sun_path, sizeof addr.sun_path - 1);
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listener_, 16) != 0) {
      std::abort();
    }
    acceptor_ = std::thread([this] { acceptAll(); });
  }
  ~StalledEngine() {
    ::shutdown(listener_, SHUT_RDWR);
    acceptor_.join();
    {
      std::lock_guard<std::mutex> lock(mu_);
      for (int fd : connections_) ::shutdown(fd, SHUT_RDWR);
    }
    for (std::thread& t : sessions_) t.join();
    for (int fd : connections_) ::close(fd);
    ::close(listener_);
    std::filesystem::remove_all(dir_);
  }

  std::string endpoint() const { return "unix://" + socket_; }
  int pingsAnswered() const { return pingsAnswered_.load(); }
  int requests() const { return requests_.load(); }

 private:
  void acceptAll() {
    for (;;) {
      int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      std::lock_guard<std::mutex> lock(mu_);
      connections_.push_back(fd);
      sessions_.emplace_back([this, fd] { serve(fd); });
    }
  }

  // Reads requests (each a GET without a body) until the peer goes.
  void serve(int fd) {
    std::string in;
    char buf[4096];
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) return;
      in.append(buf, size_t(n));
      for (size_t end; (end = in.find("\r\n\r\n")) != std::string::npos;) {
        const std::string request = in.substr(0, end);
        in.erase(0, end + 4);
        requests_.fetch_add(1);
        if (!pings_) continue;
        if (request.starts_with("GET /_ping ")) {
          send(fd, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nOK");
          pingsAnswered_.fetch_add(1);
        } else if (request.find("/events ") != std::string::npos) {
          send(fd,
               "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
               "Transfer-Encoding: chunked\r\n\r\n");
        }
      }
    }
  }
  static void send(int fd, std::string_view text) { (void)!::write(fd, text.data(), text.size()); }

  const bool pings_;
  std::string dir_;
  std::string socket_;
  int listener_ = -1;
  std::thread acceptor_;
  std::mutex mu_;  // guards connections_ and sessions_ while the acceptor runs
  std::vector<int> connections_;
  std::vector<std::thread> sessions_;
  std::atomic<int> pingsAnswered_{0};
  std::atomic<int> requests_{0};
};

}  // namespace wdl::docker::testing
