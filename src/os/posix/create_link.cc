#include <unistd.h>

#include <cerrno>

#include "base/printf_format.h"
#include "os/script_launcher.h"

namespace wdl::os {

Error osCreateLink(const std::string& oldname, const std::string& newname) {
  if (::link(oldname.c_str(), newname.c_str()) == 0) return Error();
  return Error::New(printf_format::sprintf("link %s %s: %s", oldname, newname, errnoText(errno)));
}

}  // namespace wdl::os
