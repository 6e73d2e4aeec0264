// A self-signed certificate, its own CA, for the TLS peers of tests and benchmarks.
#pragma once

#include <string>

namespace wdl::testing {

struct TestCertificate {
  std::string certPem;
  std::string keyPem;

  // A fresh P-256 key and a certificate for `altNames` (a subjectAltName value), valid from an
  // hour ago for a week.
  static TestCertificate generate(const std::string& altNames = "DNS:localhost,IP:127.0.0.1");

  // Writes the certificate into a fresh file under the temporary directory and returns its path;
  // the caller removes it.
  std::string writeCertFile() const;
};

}  // namespace wdl::testing
