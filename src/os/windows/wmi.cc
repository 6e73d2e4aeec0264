// The WMI queries of the Windows build. The COM client (IWbemServices::ExecQuery) is not written
// yet: every query fails with an error that says so, and monitoring reports it.
#include "os/wmi.h"

namespace wdl::os {
namespace {

Error notBuilt(const std::string& wql) {
  return Error::New("wmi: " + wql + ": the COM query client is not part of this build yet");
}

class UnbuiltWmi : public Wmi {
 public:
  Error query(const std::string& wql, std::vector<Win32_PerfRawData_PerfOS_Processor>&) override {
    return notBuilt(wql);
  }
  Error query(const std::string& wql, std::vector<Win32_OperatingSystem>&) override {
    return notBuilt(wql);
  }
  Error query(const std::string& wql, std::vector<Win32_LogicalDisk>&) override {
    return notBuilt(wql);
  }
  Error query(const std::string& wql,
              std::vector<Win32_PerfRawData_Tcpip_NetworkInterface>&) override {
    return notBuilt(wql);
  }
};

}  // namespace

Wmi& defaultWmi() {
  static UnbuiltWmi* wmi = new UnbuiltWmi();
  return *wmi;
}

}  // namespace wdl::os
