#include "net/trust_store.h"

#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <filesystem>
#include <map>

#include "base/io.h"
#include "base/mutex.h"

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

// Where the system's trusted certificates are: libcurl's bundle file and directory when it was
// built with them, else OpenSSL's (never its SSL_CERT_FILE and SSL_CERT_DIR variables, which
// would replace them).
struct SystemPaths {
  std::string file;
  std::string dir;
};

SystemPaths systemPaths() {
  SystemPaths paths;
  curl_global_init(CURL_GLOBAL_DEFAULT);
  if (CURL* probe = curl_easy_init()) {
    char* value = nullptr;
    if (curl_easy_getinfo(probe, CURLINFO_CAINFO, &value) == CURLE_OK && value) paths.file = value;
    value = nullptr;
    if (curl_easy_getinfo(probe, CURLINFO_CAPATH, &value) == CURLE_OK && value) paths.dir = value;
    curl_easy_cleanup(probe);
  }
  if (paths.file.empty() && paths.dir.empty()) {
    paths.file = X509_get_default_cert_file();
    paths.dir = X509_get_default_cert_dir();
  }
  return paths;
}

// Whether dir holds certificates under their subject's hash (as c_rehash and
// update-ca-certificates name them: 8 hex digits, a dot, a number), which OpenSSL looks up there.
bool isHashedDirectory(const std::string& dir) {
  std::error_code ec;
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    size_t dot = name.find('.');
    if (dot == 8 && name.size() > 9 && name.find_first_not_of("0123456789abcdef") == dot &&
        name.find_first_not_of("0123456789", dot + 1) == std::string::npos) {
      return true;
    }
  }
  return false;
}

class TrustStores {
 public:
  Result<X509_STORE*> get(const std::string& extraFile) {
    std::string key = extraFile;
    if (!extraFile.empty()) {
      std::string content;
      if (!readWholeFile(extraFile, content)) return Error::New("cannot read the file");
      key += '\n' + content;
    }
    MutexLock lock(mu_);
    auto it = stores_.find(key);
    if (it == stores_.end()) {
      Result<X509_STORE*> made = make(extraFile);
      if (!made.ok()) return made.error();
      it = stores_.emplace(std::move(key), made.value()).first;
    }
    X509_STORE_up_ref(it->second);
    return it->second;
  }

 private:
  // A new store with the system's certificates and the extra file's.
  Result<X509_STORE*> make(const std::string& extraFile) REQUIRES(mu_) {
    if (!systemFound_) findSystem();
    X509_STORE* store = X509_STORE_new();
    if (!store) return Error::New(lastOpenSslError());
    if (bundle_) {
      STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(bundle_);
      for (int i = 0; i < sk_X509_OBJECT_num(objects); ++i) {
        if (X509* cert = X509_OBJECT_get0_X509(sk_X509_OBJECT_value(objects, i))) {
          X509_STORE_add_cert(store, cert);
        }
      }
    }
    if (!hashedDir_.empty()) X509_STORE_load_path(store, hashedDir_.c_str());
    ERR_clear_error();
    if (!extraFile.empty() && X509_STORE_load_file(store, extraFile.c_str()) != 1) {
      std::string reason = lastOpenSslError();
      X509_STORE_free(store);
      return Error::New(reason);
    }
    return store;
  }

  // Where the stores find the system's certificates. A hashed directory is enough on its own: a
  // verification then reads just the certificates it needs from it, and a store holds those few
  // instead of the whole list (some 140 parsed certificates, 700 KiB that stay resident for the
  // life of the process). Without one, the bundle file is parsed, once for all stores.
  void findSystem() REQUIRES(mu_) {
    systemFound_ = true;
    SystemPaths paths = systemPaths();
    if (!paths.dir.empty() && isHashedDirectory(paths.dir)) {
      hashedDir_ = paths.dir;
      return;
    }
    std::error_code ec;
    if (paths.file.empty() || !std::filesystem::exists(paths.file, ec)) return;
    bundle_ = X509_STORE_new();
    if (bundle_) X509_STORE_load_file(bundle_, paths.file.c_str());
    ERR_clear_error();
  }

  Mutex mu_;  // guards the fields below
  bool systemFound_ GUARDED_BY(mu_) = false;
  std::string hashedDir_ GUARDED_BY(mu_);  // empty: none
  // The system's bundle file, parsed, when there is no hashed directory: only ever read, as the
  // source of the stores' certificates.
  X509_STORE* bundle_ GUARDED_BY(mu_) = nullptr;
  // By the extra file's path and content.
  std::map<std::string, X509_STORE*> stores_ GUARDED_BY(mu_);
};

}  // namespace

Result<X509_STORE*> sharedTrustStore(const std::string& extraFile) {
  static auto* stores = new TrustStores;  // never destroyed: clients may outlive exit
  return stores->get(extraFile);
}

Error useSharedTrustStore(SSL_CTX* ctx, const std::string& extraFile) {
  Result<X509_STORE*> store = sharedTrustStore(extraFile);
  if (!store.ok()) return store.error();
  SSL_CTX_set_cert_store(ctx, store.value());
  return Error();
}

}  // namespace wdl::net
