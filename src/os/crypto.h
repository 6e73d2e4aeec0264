// Message digests, secret comparison and random bytes from the system's crypto library (OpenSSL
// on Linux, CNG on Windows).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"

namespace wdl::os {

// The raw digest bytes (20 for SHA-1, 32 for SHA-256).
std::string sha1(std::string_view data);
std::string sha256(std::string_view data);

// Whether the two are equal, in a time that does not depend on where they differ.
bool constantTimeEqual(std::string_view a, std::string_view b);

// `n` bytes from the system's cryptographic random generator.
Result<std::string> randomBytes(size_t n);

}  // namespace wdl::os
