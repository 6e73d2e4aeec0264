// TLS client sessions through Schannel (SSPI), for the router WebSocket: the handshake, record
// encryption and decryption over byte buffers, and the check of the peer's certificate against
// the Windows certificate store plus the certificates of the file named by SSL_CERT_FILE. The
// network I/O is the caller's (tls_stream.h).
#pragma once

#include <boost/system/error_code.hpp>
#include <cstddef>
#include <memory>
#include <string>

#include "base/error.h"

namespace wdl::net::windows {

// Certificates trusted in addition to the Windows store's roots.
class TlsTrust;

// The extra certificates of the PEM file named by SSL_CERT_FILE (none when it is unset or
// empty). A file that cannot be read or holds no certificate is an error.
Result<std::shared_ptr<const TlsTrust>> loadTlsTrust();

// The category of the errors below: Schannel's status codes and the certificate check's
// CERT_E_ codes, with messages such as "certificate signed by unknown authority".
const boost::system::error_category& tlsCategory();

// One client session. Not thread-safe: the caller runs it on one thread (the connection's io
// thread).
class TlsSession {
 public:
  enum class Status { kNeedInput, kDone, kData, kClosed, kFailed };

  TlsSession(std::shared_ptr<const TlsTrust> trust);
  ~TlsSession();
  TlsSession(const TlsSession&) = delete;
  TlsSession& operator=(const TlsSession&) = delete;

  // Bytes received from the peer, kept until a handshake step or decrypt uses them.
  void addInput(const char* data, size_t n);

  // One step of the client handshake with `host` (its name is sent for SNI and checked against
  // the certificate). Appends to `out` what must be sent to the peer, then answers kNeedInput
  // (send `out`, read more and call again), kDone (send `out`; the session is ready) or kFailed.
  Status handshake(const std::string& host, std::string& out);

  // Decrypts the records that the input holds into plain(): kData when it gained bytes,
  // kNeedInput when a record is incomplete, kClosed when the peer closed the session, kFailed.
  Status decrypt();
  std::string& plain() { return plain_; }

  // The most plain text one record carries (after the handshake).
  size_t maxRecordBytes() const;
  // Encrypts up to one record's worth of `data` and appends the record to `out`; returns how
  // many bytes of `data` it took, 0 on failure.
  size_t encrypt(const char* data, size_t n, std::string& out);

  // Why the last call failed.
  boost::system::error_code error() const { return error_; }

 private:
  struct Handles;

  boost::system::error_code fail(long status);
  boost::system::error_code verifyPeer(const std::string& host);

  std::shared_ptr<const TlsTrust> trust_;
  std::unique_ptr<Handles> handles_;
  std::string input_;  // received, not yet used
  std::string plain_;  // decrypted, not yet read
  boost::system::error_code error_;
};

}  // namespace wdl::net::windows
