// The trusted certificates of the process's TLS clients: one parsed copy shared by all of them.
#pragma once

#include <openssl/types.h>

#include <string>

#include "base/error.h"

namespace wdl::net {

// The system's trusted certificates (libcurl's bundle file and directory, else OpenSSL's
// default ones), plus those of the PEM file `extraFile` when it is not empty: a file that adds to
// the system's trust, never replaces it. Built once per file and content, and kept for the life
// of the process. The caller gets a reference of its own (X509_STORE_free it, or hand it to
// SSL_CTX_set_cert_store). Fails, with OpenSSL's reason, when the file cannot be loaded.
Result<X509_STORE*> sharedTrustStore(const std::string& extraFile);

// Makes `ctx` verify peers against sharedTrustStore(extraFile).
Error useSharedTrustStore(SSL_CTX* ctx, const std::string& extraFile);

}  // namespace wdl::net
