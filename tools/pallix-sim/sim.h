// The simulator's core: the one lock, the endpoint table and the handling of every request that
// the listeners read (server.h). Thread-safe; any number of connections call in at once.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "base/clock.h"
#include "exchange.h"
#include "routes.h"
#include "scenario.h"
#include "state.h"

namespace wdl::sim {

class Sim {
 public:
  Sim(Scenario scenario, Clock& clock, bool quiet);

  // Our own addresses, before the listeners start.
  void setHosts(Hosts hosts);

  // Records the request (unless it is for the control API), applies the faults and runs the
  // endpoint. Never throws: a handler failure is answered with 500 and its text.
  Outcome handle(const Request& req);

  // Events of an accepted router connection (the id comes from handle()).
  void routerOpened(uint64_t id, std::weak_ptr<RouterPeer> peer);
  void routerReceived(uint64_t id, std::string text, bool isText);
  void routerPing(uint64_t id);
  void routerClosed(uint64_t id, std::string reason);

  // False while the control API has the router withhold its pongs; read by the write paths.
  const std::atomic<bool>& answerPings() const { return st_.answerPings; }

  void log(const std::string& line);

 private:
  Outcome handleLocked(const Request& req, std::string& note);
  size_t record(const Request& req);
  const Route* findRoute(const Request& req, std::string& allowed) const;
  std::optional<Response> checkToken(const Request& req, const IssuedToken*& token,
                                     const ClientCredentials*& client);
  std::string describeToken(const Request& req) const;

  Clock& clock_;
  const bool quiet_;
  const Routes routes_;  // constant after construction

  std::mutex mu_;  // guards st_ (all of it; see state.h)
  State st_;
};

// The form field client_secret of a token request, replaced by "<hidden>" for the records.
std::string hideClientSecret(std::string body);

}  // namespace wdl::sim
