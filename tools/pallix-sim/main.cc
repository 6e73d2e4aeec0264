// pallix-sim: plays the Pallix platform for the agent on this machine. See README.md.
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "scenario.h"
#include "server.h"
#include "sim.h"
#include "tls.h"

namespace {

constexpr const char* kUsage =
    "usage: pallix-sim --scenario FILE --ca-out PATH [options]\n"
    "  --scenario FILE    the platform to play (JSON; see README.md)\n"
    "  --ca-out PATH      where to write the CA certificate (PEM) that the agent must trust\n"
    "  --port N           HTTPS port (default 0: any free port)\n"
    "  --http-port N      plain-HTTP port: metadata service, plain router (default 0: any)\n"
    "  --metrova-port N   HTTPS port of the Metrova host, the time-series service (default 0: any)\n"
    "  --listen ADDR      address to listen on (default 127.0.0.1)\n"
    "  --host NAME        the host name the scenario's URLs give (default: the listen address)\n"
    "  --ports-out PATH   also write the ports line to this file\n"
    "  --threads N        I/O threads (default 4)\n"
    "  --quiet            no log line per request\n"
    "Prints {\"https_port\":N,\"http_port\":M,\"metrova_port\":K} on standard output once it\n"
    "serves.\n";

// Port 0 lets the system choose a free port. An empty portsOut means no ports file, and an empty
// host means main derives the name from the listen address.
struct Options {
  std::string scenario, caOut, portsOut, listen = "127.0.0.1", host;
  uint16_t port = 0, httpPort = 0, metrovaPort = 0;
  unsigned threads = 4;
  bool quiet = false;
};

[[noreturn]] void usageError(const std::string& what) {
  std::cerr << "pallix-sim: " << what << "\n" << kUsage;
  std::exit(2);
}

// Returns only for text that is a number throughout and at most max; otherwise it ends the program
// through usageError. "80x" is refused because stoul stops after 2 of 3 characters.
unsigned number(const std::string& name, const std::string& text, unsigned max) {
  size_t used = 0;
  unsigned long n = 0;
  try {
    n = std::stoul(text, &used);
  } catch (const std::exception&) {
    used = 0;
  }
  // The test for empty text is needed: stoul throws on it, used becomes 0, and that equals the
  // text's size.
  if (used != text.size() || text.empty() || n > max)
    usageError(name + " needs a number up to " + std::to_string(max));
  return unsigned(n);
}

Options parseOptions(int argc, char** argv) {
  Options o;
  std::vector<std::string> args(argv + 1, argv + argc);
  for (size_t i = 0; i < args.size(); ++i) {
    std::string name = args[i], value;
    bool inlineValue = false;
    // Splits at the first '=', so "--host=a=b" gives the name "--host" and the value "a=b".
    if (size_t eq = name.find('='); name.starts_with("--") && eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      inlineValue = true;
    }
    if (name == "--help" || name == "-h") {
      std::cout << kUsage;
      std::exit(0);
    }
    if (name == "--quiet") {
      o.quiet = true;
      continue;
    }
    if (!inlineValue) {
      if (i + 1 >= args.size()) usageError(name + " needs a value");
      // Advancing i consumes the value, so the loop does not read it as an option next.
      value = args[++i];
    }
    // Ports are checked against 65535 before they are narrowed to 16 bits. For --threads, 0 is
    // raised to 1. An option given twice keeps its last value.
    if (name == "--scenario")
      o.scenario = value;
    else if (name == "--ca-out")
      o.caOut = value;
    else if (name == "--ports-out")
      o.portsOut = value;
    else if (name == "--listen")
      o.listen = value;
    else if (name == "--host")
      o.host = value;
    else if (name == "--port")
      o.port = uint16_t(number(name, value, 65535));
    else if (name == "--http-port")
      o.httpPort = uint16_t(number(name, value, 65535));
    else if (name == "--metrova-port")
      o.metrovaPort = uint16_t(number(name, value, 65535));
    else if (name == "--threads")
      o.threads = std::max(1u, number(name, value, 64));
    else
      usageError("unknown option " + name);
  }
  if (o.scenario.empty()) usageError("--scenario is required");
  if (o.caOut.empty()) usageError("--ca-out is required");
  return o;
}

// Written whole under a temporary name and renamed, so a reader never sees half a file.
bool writeFileAtomically(const std::string& path, const std::string& text) {
  // The temporary file sits beside the target, so the rename stays within one directory and
  // replaces the target in a single step.
  std::string tmp = path + ".tmp";
  {
    // The inner block closes the stream before the rename. The explicit flush brings out write
    // errors, such as a full disk, while they can still be reported.
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    if (!(out << text) || !out.flush()) return false;
  }
  return std::rename(tmp.c_str(), path.c_str()) == 0;
}

// Exits with 1 for failures at start-up, apart from the 2 that usageError gives for a wrong
// command line.
[[noreturn]] void fail(const std::string& what) {
  std::cerr << "pallix-sim: " << what << "\n";
  std::exit(1);
}

}  // namespace

int main(int argc, char** argv) {
  namespace sim = wdl::sim;
  Options opt = parseOptions(argc, argv);

  auto scenario = sim::loadScenario(opt.scenario);
  if (!scenario.ok()) fail(scenario.error().message());
  auto tls = sim::generateTls();
  if (!tls.ok()) fail(tls.error().message());
  // Written before the ports are announced, so whoever waits for the ports line finds the CA file
  // already there.
  if (!writeFileAtomically(opt.caOut, tls->caPem)) fail("cannot write the CA to " + opt.caOut);

  boost::asio::ssl::context tlsContext(boost::asio::ssl::context::tls_server);
  try {
    tlsContext.set_options(
        boost::asio::ssl::context::no_sslv2 | boost::asio::ssl::context::no_sslv3 |
        boost::asio::ssl::context::no_tlsv1 | boost::asio::ssl::context::no_tlsv1_1);
    // The order is fixed: the server's own certificate comes first, then the CA that follows it in
    // the chain.
    tlsContext.use_certificate_chain(boost::asio::buffer(tls->certPem + tls->caPem));
    tlsContext.use_private_key(boost::asio::buffer(tls->keyPem), boost::asio::ssl::context::pem);
  } catch (const std::exception& e) {
    fail(std::string("TLS set-up: ") + e.what());
  }

  boost::asio::io_context ioc(int(opt.threads));
  // The listeners are opened before the simulator gets its host names, because with port 0 the
  // real number is known only from the bound socket, read through local_endpoint() below.
  auto httpsListener = sim::openListener(ioc, opt.listen, opt.port);
  if (!httpsListener.ok()) fail(httpsListener.error().message());
  auto httpListener = sim::openListener(ioc, opt.listen, opt.httpPort);
  if (!httpListener.ok()) fail(httpListener.error().message());
  auto metrovaListener = sim::openListener(ioc, opt.listen, opt.metrovaPort);
  if (!metrovaListener.ok()) fail(metrovaListener.error().message());
  uint16_t httpsPort = httpsListener->local_endpoint().port();
  uint16_t httpPort = httpListener->local_endpoint().port();
  uint16_t metrovaPort = metrovaListener->local_endpoint().port();

  sim::Sim simulator(std::move(scenario).value(), wdl::systemClock(), opt.quiet);
  // An IPv6 address needs brackets before a port can follow: "::1" with port 8443 becomes
  // "[::1]:8443".
  std::string host =
      opt.listen.find(':') != std::string::npos ? "[" + opt.listen + "]" : opt.listen;
  if (opt.listen == "0.0.0.0") host = "127.0.0.1";
  if (!opt.host.empty()) host = opt.host;
  simulator.setHosts({host + ":" + std::to_string(httpsPort), host + ":" + std::to_string(httpPort),
                      host + ":" + std::to_string(metrovaPort)});

  sim::serve(simulator, *httpsListener, &tlsContext);
  sim::serve(simulator, *httpListener, nullptr);
  sim::serve(simulator, *metrovaListener, &tlsContext, true);

  boost::asio::signal_set signals(ioc, SIGINT, SIGTERM);
  // Stopping the context makes run() return in every thread, which lets main go on to the joins
  // and exit with 0.
  signals.async_wait([&](const boost::system::error_code&, int) { ioc.stop(); });

  std::string ports = "{\"https_port\":" + std::to_string(httpsPort) +
                      ",\"http_port\":" + std::to_string(httpPort) +
                      ",\"metrova_port\":" + std::to_string(metrovaPort) + "}\n";
  // The file is written before the line goes to standard output, so a reader that has seen the
  // line can open the file too.
  if (!opt.portsOut.empty() && !writeFileAtomically(opt.portsOut, ports)) {
    fail("cannot write the ports to " + opt.portsOut);
  }
  // The flush is needed because output to a pipe is buffered, and a parent process waiting for
  // this line would otherwise not get it while the program runs.
  std::cout << ports << std::flush;

  std::vector<std::thread> threads;
  // Counts from 1 because the main thread runs the context as well: with --threads 4, three are
  // started here.
  for (unsigned i = 1; i < opt.threads; ++i) threads.emplace_back([&] { ioc.run(); });
  ioc.run();
  // Each thread must be joined before the vector is destroyed, since destroying a joinable
  // std::thread terminates the program.
  for (auto& t : threads) t.join();
  return 0;
}
