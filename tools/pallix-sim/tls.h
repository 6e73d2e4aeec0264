// The simulator's own certificates, made at every start: a CA and a server certificate for
// 127.0.0.1, ::1 and localhost signed by it. The agent trusts the CA through SSL_CERT_FILE.
#pragma once

#include <string>

#include "base/error.h"

namespace wdl::sim {

struct TlsMaterial {
  std::string caPem;    // the CA certificate, for --ca-out
  std::string certPem;  // the server certificate
  std::string keyPem;   // the server's private key
};

Result<TlsMaterial> generateTls();

}  // namespace wdl::sim
