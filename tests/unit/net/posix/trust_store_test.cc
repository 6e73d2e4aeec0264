#include "net/trust_store.h"

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <cstdio>
#include <fstream>

#include "base/io.h"
#include "unit/net/test_certificate.h"

namespace wdl::net {
namespace {

using wdl::testing::TestCertificate;

// Whether `store` verifies the self-signed certificate `pem`.
bool trusts(X509_STORE* store, const std::string& pem) {
  // Reads from the string's own memory without copying it, so pem must stay alive until the
  // certificate is parsed.
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  X509_STORE_CTX* ctx = X509_STORE_CTX_new();
  // The context borrows the store and the certificate, so both remain the caller's to free. No
  // intermediates are passed, as a self-signed certificate needs none.
  X509_STORE_CTX_init(ctx, store, cert, nullptr);
  // Only 1 means verified; 0 and negative values are failures.
  bool ok = X509_verify_cert(ctx) == 1;
  X509_STORE_CTX_free(ctx);
  X509_free(cert);
  return ok;
}

int certificates(X509_STORE* store) { return sk_X509_OBJECT_num(X509_STORE_get0_objects(store)); }

void write(const std::string& path, const std::string& text) {
  // The temporary stream is closed at the end of this statement, so the new content is in the file
  // before the next store is requested.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

TEST(TrustStoreTest, AFileAddsToTheSystemsCertificatesAndIsParsedOncePerContent) {
  TestCertificate first = TestCertificate::generate();
  TestCertificate second = TestCertificate::generate();
  std::string path = first.writeCertFile();

  // The baseline: its size and its verdict on the first certificate show what the file adds.
  Result<X509_STORE*> system = sharedTrustStore("");
  Result<X509_STORE*> withFile = sharedTrustStore(path);
  Result<X509_STORE*> again = sharedTrustStore(path);
  ASSERT_TRUE(system.ok()) << system.error().message();
  ASSERT_TRUE(withFile.ok()) << withFile.error().message();
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again.value(), withFile.value()) << "one store for one file";
  EXPECT_EQ(certificates(withFile.value()), certificates(system.value()) + 1)
      << "the system's certificates and the file's";
  EXPECT_TRUE(trusts(withFile.value(), first.certPem));
  EXPECT_FALSE(trusts(system.value(), first.certPem));

  // The same file with other certificates: a store of its own.
  write(path, second.certPem);
  Result<X509_STORE*> rewritten = sharedTrustStore(path);
  ASSERT_TRUE(rewritten.ok()) << rewritten.error().message();
  // The path is unchanged, so a store looked up by path alone would still be the old one, trusting
  // the first certificate.
  EXPECT_NE(rewritten.value(), withFile.value());
  EXPECT_TRUE(trusts(rewritten.value(), second.certPem));
  EXPECT_FALSE(trusts(rewritten.value(), first.certPem));

  // withFile and again are the same pointer and are freed once each, which is right because every
  // call handed out its own reference.
  for (X509_STORE* s : {system.value(), withFile.value(), again.value(), rewritten.value()}) {
    X509_STORE_free(s);
  }
  std::remove(path.c_str());
}

// The system's certificates are trusted, whether a store holds them all or reads them from the
// hashed directory as a verification needs them: a root of the system's list verifies.
TEST(TrustStoreTest, TheSystemsCertificatesAreTrusted) {
  std::string bundle;
  if (!readWholeFile(X509_get_default_cert_file(), bundle)) GTEST_SKIP() << "no system CA list";
  std::string root;
  BIO* bio = BIO_new_mem_buf(bundle.data(), static_cast<int>(bundle.size()));
  while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    const bool current = X509_cmp_current_time(X509_get0_notBefore(cert)) < 0 &&
                         X509_cmp_current_time(X509_get0_notAfter(cert)) > 0;
    if (current) {
      BIO* out = BIO_new(BIO_s_mem());
      PEM_write_bio_X509(out, cert);
      char* data = nullptr;
      long n = BIO_get_mem_data(out, &data);
      root.assign(data, static_cast<size_t>(n));
      BIO_free(out);
    }
    X509_free(cert);
    if (current) break;
  }
  BIO_free(bio);
  ASSERT_FALSE(root.empty()) << "no current certificate in the system's list";

  Result<X509_STORE*> system = sharedTrustStore("");
  ASSERT_TRUE(system.ok()) << system.error().message();
  EXPECT_TRUE(trusts(system.value(), root));
  EXPECT_FALSE(trusts(system.value(), TestCertificate::generate().certPem));
  X509_STORE_free(system.value());
}

TEST(TrustStoreTest, AFileThatCannotBeLoadedFails) {
  std::string path = TestCertificate::generate().writeCertFile();
  write(path, "no certificate here\n");
  // Two kinds of failure: a file that exists but holds no certificate, and one that does not
  // exist.
  for (const std::string& file : {path, path + ".missing"}) {
    Result<X509_STORE*> store = sharedTrustStore(file);
    EXPECT_FALSE(store.ok()) << file;
    EXPECT_FALSE(store.error().message().empty()) << file;
  }
  std::remove(path.c_str());
}

}  // namespace
}  // namespace wdl::net
