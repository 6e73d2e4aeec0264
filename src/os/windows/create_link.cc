#include "base/printf_format.h"
#include "os/script_launcher.h"
#include "os/windows/windows_os.h"

namespace wdl::os {

Error osCreateLink(const std::string& oldname, const std::string& newname) {
  if (::CreateHardLinkW(windows::widen(newname).c_str(), windows::widen(oldname).c_str(), nullptr)) {
    return Error();
  }
  return Error::New(printf_format::sprintf("link %s %s: %s", oldname, newname,
                                           windows::systemMessage(::GetLastError())));
}

}  // namespace wdl::os
