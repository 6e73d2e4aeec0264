// What an audit entry needs of its daemon, and all it can reach of it: the connection every
// request needs, its place in the uploader's lines, the count of requests in flight, adding itself
// to and removing itself from the registry, the daemon's clock, and its two outputs. The daemon
// implements it privately and hands it only to the entries it creates.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "audit/slot_bucket.h"
#include "base/clock.h"
#include "base/error.h"
#include "base/printf_format.h"
#include "pxclient/client.h"

namespace wdl::audit {

class AuditEntryStream;
class Spool;

// Returned by audit requests while the daemon has no client or no self href. Recognised by
// identity (Error::Is), never by its text.
inline const Error errorNoConn = Error::New("no connection or self href not yet known");

class EntryHost {
 public:
  // The API client and the instance href; empty until the daemon has been given them.
  virtual std::shared_ptr<pxclient::Client> Client() const = 0;
  virtual std::string SelfHref() const = 0;

  // Puts the entry at the end of the uploader's line for requests of this use; the uploader calls
  // serve() when its turn and a slot have come (creates first, see SlotBucket).
  virtual void schedule(std::shared_ptr<AuditEntryStream> ae, SlotUse use) = 0;
  // The same for a create, once the back-off has passed at `at`.
  virtual void scheduleCreateAfter(std::shared_ptr<AuditEntryStream> ae, Clock::TimePoint at) = 0;
  // The entry has ended: the uploader lets it go.
  virtual void entryEnded(const AuditEntryStream* ae) = 0;
  // Counts create and append operations started and not yet succeeded, for the flush.
  virtual void addPendingAudits(int32_t delta) = 0;

  // Registers (or re-registers) the entry under its platform id, and removes it.
  virtual void aeRegistryAdd(uint64_t id, std::shared_ptr<AuditEntryStream> ae) = 0;
  virtual void aeRegistryDel(uint64_t id) = 0;

  virtual Clock& clock() const = 0;
  // The spool that entries write their text into; nullptr when there is none.
  virtual Spool* spool() const = 0;

  // Direct output, bypassing the standard logger.
  template <class... Args>
  void printf(printf_format::FormatString<std::type_identity_t<Args>...> format,
              const Args&... args) {
    print(printf_format::sprintf(format, args...));
  }
  virtual void print(std::string_view text) = 0;
  // Hands a line to the daemon's reporting task, which writes it through the standard logger;
  // never waits. The uploader reports through this so that it never waits on the log entry's queue.
  virtual void logAsync(std::string text) = 0;

 protected:
  ~EntryHost() = default;
};

}  // namespace wdl::audit
