/*
 * Builds a fresh two-certificate chain in memory with OpenSSL and hands it back as PEM text.
 * generateTls makes two P-256 keys, has newCert build a self-signed CA, then calls it again with
 * that CA and its key to sign the server certificate. The CA must come first, because the server
 * certificate takes its issuer name and authority key identifier from it. Helpers report failure
 * as null, false or an empty string, and generateTls turns that into an Error carrying OpenSSL's
 * reason.
 */
#include "tls.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>

namespace wdl::sim {

namespace {

struct Free {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(X509* p) const { X509_free(p); }
  void operator()(BIO* p) const { BIO_free(p); }
};
using Key = std::unique_ptr<EVP_PKEY, Free>;
using Cert = std::unique_ptr<X509, Free>;
using Bio = std::unique_ptr<BIO, Free>;

// ERR_get_error removes the oldest entry from the thread's error queue, so a second call would
// report a different one.
Error openSslError(const std::string& what) {
  char buf[256];
  ERR_error_string_n(ERR_get_error(), buf, sizeof buf);
  return Error::New("TLS set-up: " + what + ": " + buf);
}

Key newKey() { return Key(EVP_EC_gen("P-256")); }

bool addExtension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // Gives the extension parser both certificates: "hash" reads the subject's public key, and
  // "keyid:always" reads the issuer's key identifier.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (!ext) return false;
  // X509_add_ext stores a copy, so ext is freed whether or not this succeeds; -1 appends it.
  bool ok = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

// A certificate named commonName for `key`, valid from an hour ago for 30 days: a CA that signs
// itself when there is no issuer, else a server certificate signed by the issuer's key.
Cert newCert(const char* commonName, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuerKey) {
  Cert cert(X509_new());
  if (!cert) return nullptr;
  unsigned char serial[16];
  if (RAND_bytes(serial, sizeof serial) != 1) return nullptr;
  // BN_bin2bn reads big-endian, so this byte holds the top bit: 0xff becomes 0x7f, leaving 127
  // random bits.
  serial[0] &= 0x7f;  // positive
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  bool ok = bn && BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
  BN_free(bn);
  // Version numbers count from zero, so 2 means X.509 v3, which extensions require.
  ok = ok && X509_set_version(cert.get(), 2) == 1 &&
       X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600) &&
       X509_gmtime_adj(X509_getm_notAfter(cert.get()), 30L * 24 * 3600) &&
       X509_set_pubkey(cert.get(), key) == 1;
  X509_NAME* name = X509_get_subject_name(cert.get());
  ok = ok &&
       X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                                  reinterpret_cast<const unsigned char*>("pallix-sim"), -1, -1,
                                  0) == 1 &&
       X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                  reinterpret_cast<const unsigned char*>(commonName), -1, -1,
                                  0) == 1;
  // A self-signed certificate is its own issuer, so its subject name must be complete before being
  // copied here.
  X509* signer = issuer ? issuer : cert.get();
  ok = ok && X509_set_issuer_name(cert.get(), X509_get_subject_name(signer)) == 1;
  if (!issuer) {
    // The key identifier hashes the public key, which must already be set.
    ok = ok && addExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE") &&
         addExtension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign") &&
         addExtension(cert.get(), signer, NID_subject_key_identifier, "hash");
  } else {
    ok = ok && addExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE") &&
         addExtension(cert.get(), signer, NID_key_usage, "critical,digitalSignature") &&
         addExtension(cert.get(), signer, NID_ext_key_usage, "serverAuth") &&
         addExtension(cert.get(), signer, NID_subject_alt_name,
                      "IP:127.0.0.1,IP:::1,DNS:localhost") &&
         addExtension(cert.get(), signer, NID_authority_key_identifier, "keyid:always");
  }
  // Signing comes last because the signature covers all the fields and extensions above.
  ok = ok && X509_sign(cert.get(), issuerKey ? issuerKey : key, EVP_sha256()) > 0;
  if (!ok) return nullptr;
  return cert;
}

std::string bioText(BIO* bio) {
  char* data = nullptr;
  // The bytes belong to the BIO and have no terminator, so they are copied by length before it is
  // freed.
  long n = BIO_get_mem_data(bio, &data);
  return std::string(data, size_t(n));
}

std::string certPem(X509* cert) {
  Bio bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_X509(bio.get(), cert) != 1) return "";
  return bioText(bio.get());
}

std::string keyPem(EVP_PKEY* key) {
  Bio bio(BIO_new(BIO_s_mem()));
  if (!bio ||
      PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    return "";
  }
  return bioText(bio.get());
}

}  // namespace

Result<TlsMaterial> generateTls() {
  Key caKey = newKey();
  Key serverKey = newKey();
  if (!caKey || !serverKey) return openSslError("cannot make a key");
  Cert ca = newCert("pallix-sim CA", caKey.get(), nullptr, nullptr);
  if (!ca) return openSslError("cannot make the CA certificate");
  Cert server = newCert("127.0.0.1", serverKey.get(), ca.get(), caKey.get());
  if (!server) return openSslError("cannot make the server certificate");
  // The CA's private key is left out and freed on return, so nothing more can be signed with it.
  TlsMaterial m{certPem(ca.get()), certPem(server.get()), keyPem(serverKey.get())};
  if (m.caPem.empty() || m.certPem.empty() || m.keyPem.empty()) {
    return openSslError("cannot write PEM");
  }
  return m;
}

}  // namespace wdl::sim
