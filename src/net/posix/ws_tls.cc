#include "net/ws_tls.h"

#include <openssl/ssl.h>

#include <cstdlib>
#include <string>

#include "base/printf_format.h"
#include "net/trust_store.h"

namespace wdl::net {

Result<std::shared_ptr<boost::asio::ssl::context>> wsTlsClientContext() {
  namespace ssl = boost::asio::ssl;
  try {
    auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
    SSL_CTX* native = ctx->native_handle();
    SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION);
    // The connection waits for messages most of the time: without its two record buffers (some
    // 34 KiB), which come back for each record.
    SSL_CTX_set_mode(native, SSL_MODE_RELEASE_BUFFERS);
    ctx->set_verify_mode(ssl::verify_peer);

    const char* extra = std::getenv("SSL_CERT_FILE");
    std::string extraFile = extra != nullptr ? extra : "";
    if (Error err = useSharedTrustStore(native, extraFile); !err.ok()) {
      return Error::New(printf_format::sprintf("tls: cannot load SSL_CERT_FILE %s: %s", extraFile,
                                               err.message()));
    }
    return ctx;
  } catch (const std::exception& e) {
    return Error::New(printf_format::sprintf("tls: %s", e.what()));
  }
}

}  // namespace wdl::net
