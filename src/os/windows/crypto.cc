#include "os/crypto.h"

#include <bcrypt.h>
#include <windows.h>

#include <cstdlib>

#include "base/printf_format.h"

namespace wdl::os {
namespace {

// One-shot hash through CNG. The algorithm providers are opened once and shared; BCryptHash is
// safe to call from several threads on one provider.
std::string hash(LPCWSTR algorithm, size_t size, std::string_view data) {
  BCRYPT_ALG_HANDLE provider = nullptr;
  std::string out(size, '\0');
  if (!BCRYPT_SUCCESS(::BCryptOpenAlgorithmProvider(&provider, algorithm, nullptr, 0)) ||
      !BCRYPT_SUCCESS(::BCryptHash(provider, nullptr, 0,
                                   reinterpret_cast<PUCHAR>(const_cast<char*>(data.data())),
                                   static_cast<ULONG>(data.size()),
                                   reinterpret_cast<PUCHAR>(out.data()),
                                   static_cast<ULONG>(size)))) {
    // The built-in providers cannot be missing on a working system.
    std::abort();
  }
  ::BCryptCloseAlgorithmProvider(provider, 0);
  return out;
}

}  // namespace

std::string sha1(std::string_view data) { return hash(BCRYPT_SHA1_ALGORITHM, 20, data); }
std::string sha256(std::string_view data) { return hash(BCRYPT_SHA256_ALGORITHM, 32, data); }

bool constantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  volatile unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    diff = diff | static_cast<unsigned char>(a[i] ^ b[i]);
  }
  return diff == 0;
}

Result<std::string> randomBytes(size_t n) {
  std::string out(n, '\0');
  NTSTATUS status = ::BCryptGenRandom(nullptr, reinterpret_cast<PUCHAR>(out.data()),
                                      static_cast<ULONG>(n), BCRYPT_USE_SYSTEM_PREFERRED_RNG);
  if (!BCRYPT_SUCCESS(status)) {
    return Error::New(
        printf_format::sprintf("BCryptGenRandom: status %#x", static_cast<unsigned>(status)));
  }
  return out;
}

}  // namespace wdl::os
