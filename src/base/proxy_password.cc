#include "base/proxy_password.h"

#include <re2/re2.h>

namespace wdl {

std::string replacePassword(const std::string& text) {
  static const RE2 credentials("(http(s)?://)?([^:]+):(.*)@");
  std::string shown = text;
  RE2::GlobalReplace(&shown, credentials, "\\1\\3:...@");
  return shown;
}

}  // namespace wdl
