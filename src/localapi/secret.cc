#include "localapi/secret.h"

#include <memory>

#include "base/log.h"
#include "base/printf_format.h"
#include "os/crypto.h"

namespace wdl::localapi {

Result<std::string> newSecret() {
  Result<std::string> bytes = os::randomBytes(12);
  if (!bytes.ok()) return bytes.error();
  static const char kHex[] = "0123456789abcdef";
  std::string hex;
  for (char c : *bytes) {
    auto b = static_cast<unsigned char>(c);
    hex.push_back(kHex[b >> 4]);
    hex.push_back(kHex[b & 15]);
  }
  return hex;
}

std::optional<net::Refusal> checkSecret(const net::ServerRequest& request,
                                        const std::string& secret) {
  std::string given = request.headers.get(kSecretHeader);
  if (given.empty())
    return net::Refusal{401, printf_format::sprintf("%s is missing\n", kSecretHeader)};
  if (!os::constantTimeEqual(given, secret)) {
    return net::Refusal{401, printf_format::sprintf(
                                 "%s is incorrect for authentication to Wendrel\n", kSecretHeader)};
  }
  return std::nullopt;
}

std::string secretFileText(int port, const std::string& secret) {
  return "PX_WDL_PORT=" + std::to_string(port) + "\nPX_WDL_SECRET=" + secret + "\n";
}

void writeSecretFile(os::Os& os, const std::string& dir, const std::string& path, int port,
                     const std::string& secret) {
  if (Error err = os.mkdirAll(dir, 0755)) logf("Creating directory %s failed! %s", dir, err);
  Error err;
  Result<std::unique_ptr<os::AtomicFile>> file = os.createAtomicFile(path, 0600);
  if (!file.ok()) {
    err = file.error();
  } else if (!(err = (*file)->write(secretFileText(port, secret)))) {
    err = (*file)->commit();
  }
  if (err) logf("Writing proxy secret failed! %s", err);
  logf("Proxy: %d %s...\n", port, secret.substr(0, 5));
}

}  // namespace wdl::localapi
