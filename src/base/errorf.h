// Errors that are logged where they arise (the platform calls): Errorf formats the message,
// writes it as one line through the standard logger and returns it as a new error value.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/log.h"
#include "base/printf_format.h"

namespace wdl {

template <class... Args>
Error Errorf(printf_format::FormatString<std::type_identity_t<Args>...> format,
             const Args&... args) {
  std::string message = printf_format::sprintf(format, args...);
  logLine(message);
  return Error::New(std::move(message));
}

}  // namespace wdl
