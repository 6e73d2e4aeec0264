// The audit tests' window on what a daemon keeps to itself and its entries: the registry, the
// request slots, the acceleration factor, the requests in flight and one cleanup round.
#pragma once

#include <cstdint>
#include <memory>

#include "audit/audit_entry_stream.h"
#include "audit/daemon.h"

namespace wdl::audit::testing {

class DaemonPeer {
 public:
  explicit DaemonPeer(Daemon& d) : d_(d) {}

  std::shared_ptr<AuditEntryStream> registered(uint64_t id) const { return d_.aeRegistryGet(id); }
  int registeredCount() const { return d_.aeRegistryLen(); }
  void cleanupClosedEntries() { d_.cleanupClosedEntries(); }
  // Takes one request slot as an entry's append would; false once the daemon is stopped.
  bool takeSlot() { return d_.getAuditEntrySlot(SlotUse::Append); }
  size_t slotWaiters() const { return d_.auditEntrySlots_.waiting(); }
  int32_t accelFactor() const { return d_.getAuditAccelFactor(); }
  int32_t pendingAudits() const { return d_.pendingAudits(); }

 private:
  Daemon& d_;
};

}  // namespace wdl::audit::testing
