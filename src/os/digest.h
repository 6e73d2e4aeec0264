// Message digests from the system's crypto library (OpenSSL on Linux, CNG on Windows).
#pragma once

#include <string>
#include <string_view>

namespace wdl::os {

// The raw digest bytes (20 for SHA-1, 32 for SHA-256).
std::string sha1(std::string_view data);
std::string sha256(std::string_view data);

}  // namespace wdl::os
