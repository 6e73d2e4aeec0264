// What an audit entry needs of its daemon, and all it can reach of it: the connection every
// request needs, the request slots, the count of requests in flight, adding itself to and removing
// itself from the registry, the daemon's clock and sleeps, and its two outputs. The daemon
// implements it privately and hands it only to the entries it creates.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "audit/slot_bucket.h"
#include "base/clock.h"
#include "base/error.h"
#include "base/gofmt.h"
#include "pxclient/client.h"

namespace wdl::audit {

class AuditEntryStream;

// Returned by audit requests while the daemon has no client or no self href. Recognised by
// identity (Error::Is), never by its text.
inline const Error errorNoConn = Error::New("no connection or self href not yet known");

class EntryHost {
 public:
  // The API client and the instance href; empty until the daemon has been given them.
  virtual std::shared_ptr<pxclient::Client> Client() const = 0;
  virtual std::string SelfHref() const = 0;

  // Takes one request slot for a request of this use, waiting while the bucket is empty and for
  // its turn (creates first, see SlotBucket). False once the daemon is stopped.
  virtual bool getAuditEntrySlot(SlotUse use) = 0;
  // Counts create and append operations started and not yet succeeded, for the flush.
  virtual void addPendingAudits(int32_t delta) = 0;

  // Registers (or re-registers) the entry under its platform id, and removes it.
  virtual void aeRegistryAdd(uint64_t id, std::shared_ptr<AuditEntryStream> ae) = 0;
  virtual void aeRegistryDel(uint64_t id) = 0;

  virtual Clock& clock() const = 0;
  // Waits through the clock; false once the daemon is stopped. A stop ends the wait at once.
  virtual bool sleep(Clock::Duration d) = 0;

  // Direct output, bypassing the standard logger.
  template <class... Args>
  void printf(std::string_view format, const Args&... args) {
    print(gofmt::sprintf(format, args...));
  }
  virtual void print(std::string_view text) = 0;
  // Hands a line to the daemon's reporting task, which writes it through the standard logger;
  // never waits. Workers report through this so that none ever waits on the log entry's queue.
  virtual void logAsync(std::string text) = 0;

 protected:
  ~EntryHost() = default;
};

}  // namespace wdl::audit
