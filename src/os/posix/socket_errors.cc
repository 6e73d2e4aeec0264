#include "os/socket_errors.h"

#include "base/error.h"

namespace wdl::os {

std::string socketErrorText(int code) { return errnoText(code); }

}  // namespace wdl::os
