#include "net/ws_tls.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstdlib>
#include <filesystem>

#include "base/gofmt.h"

namespace wdl::net {

namespace {
std::string lastOpenSslError() {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "unknown error";
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}
}  // namespace

Result<std::shared_ptr<boost::asio::ssl::context>> wsTlsClientContext() {
  namespace ssl = boost::asio::ssl;
  try {
    auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
    SSL_CTX* native = ctx->native_handle();
    SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION);
    ctx->set_verify_mode(ssl::verify_peer);

    // The default verify paths would let SSL_CERT_FILE replace the system bundle; load the
    // system file and directory by name and the variable's file on top of them.
    X509_STORE* store = SSL_CTX_get_cert_store(native);
    std::error_code ec;
    const char* systemFile = X509_get_default_cert_file();
    if (std::filesystem::exists(systemFile, ec)) X509_STORE_load_file(store, systemFile);
    const char* systemDir = X509_get_default_cert_dir();
    if (std::filesystem::is_directory(systemDir, ec)) X509_STORE_load_path(store, systemDir);
    ERR_clear_error();

    if (const char* extra = std::getenv("SSL_CERT_FILE"); extra != nullptr && *extra != '\0') {
      if (X509_STORE_load_file(store, extra) != 1) {
        return Error::New(
            gofmt::sprintf("tls: cannot load SSL_CERT_FILE %s: %s", extra, lastOpenSslError()));
      }
    }
    return ctx;
  } catch (const std::exception& e) {
    return Error::New(gofmt::sprintf("tls: %s", e.what()));
  }
}

}  // namespace wdl::net
