#include "net/windows/tls_session.h"

// clang-format off
#include <winsock2.h>
#include <windows.h>
#include <wincrypt.h>
#define SECURITY_WIN32
#include <security.h>
#include <schannel.h>
// clang-format on

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "base/printf_format.h"
#include "os/windows/windows_os.h"

namespace wdl::net::windows {

class TlsTrust {
 public:
  TlsTrust() : store_(::CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr)) {}
  ~TlsTrust() {
    if (store_ != nullptr) ::CertCloseStore(store_, 0);
  }
  TlsTrust(const TlsTrust&) = delete;
  TlsTrust& operator=(const TlsTrust&) = delete;

  HCERTSTORE store() const { return store_; }
  bool holds(PCCERT_CONTEXT cert) const {
    PCCERT_CONTEXT found = ::CertFindCertificateInStore(store_, X509_ASN_ENCODING, 0,
                                                        CERT_FIND_EXISTING, cert, nullptr);
    if (found == nullptr) return false;
    ::CertFreeCertificateContext(found);
    return true;
  }
  bool empty() const {
    PCCERT_CONTEXT first = ::CertEnumCertificatesInStore(store_, nullptr);
    if (first == nullptr) return true;
    ::CertFreeCertificateContext(first);
    return false;
  }

 private:
  HCERTSTORE store_;
};

namespace {

constexpr char kBegin[] = "-----BEGIN CERTIFICATE-----";
constexpr char kEnd[] = "-----END CERTIFICATE-----";

class TlsCategory final : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "tls"; }
  std::string message(int value) const override {
    switch (static_cast<HRESULT>(value)) {
      case CERT_E_UNTRUSTEDROOT:
      case CERT_E_CHAINING:
      case static_cast<HRESULT>(CERT_TRUST_IS_UNTRUSTED_ROOT):
        return "certificate signed by unknown authority";
      case CERT_E_CN_NO_MATCH:
        return "certificate is not valid for this host";
      case CERT_E_EXPIRED:
        return "certificate has expired or is not yet valid";
      case CERT_E_WRONG_USAGE:
        return "certificate is not for server authentication";
      case SEC_E_INCOMPLETE_MESSAGE:
        return "truncated record";
      case SEC_I_RENEGOTIATE:
        return "the server asked for a renegotiation, which is not supported";
      default:
        break;
    }
    std::string text = os::windows::systemMessage(static_cast<DWORD>(value));
    return printf_format::sprintf("%s (0x%08x)", text, static_cast<unsigned>(value));
  }
};

std::wstring widenHost(const std::string& host) { return os::windows::widen(host); }

}  // namespace

const boost::system::error_category& tlsCategory() {
  static const TlsCategory category;
  return category;
}

Result<std::shared_ptr<const TlsTrust>> loadTlsTrust() {
  auto trust = std::make_shared<TlsTrust>();
  if (trust->store() == nullptr) {
    return Error::New("tls: cannot open a certificate store: " +
                      os::windows::systemMessage(::GetLastError()));
  }
  const char* path = std::getenv("SSL_CERT_FILE");
  if (path == nullptr || *path == '\0') return std::shared_ptr<const TlsTrust>(trust);
  auto read = os::windows::WindowsOs().readFileIfExists(path);
  if (!read.ok() || !read->has_value()) {
    return Error::New(printf_format::sprintf("tls: cannot load SSL_CERT_FILE %s: %s", path,
                                             read.ok() ? "no such file" : read.error().message()));
  }
  const std::string* text = &**read;
  for (size_t at = text->find(kBegin); at != std::string::npos; at = text->find(kBegin, at)) {
    size_t end = text->find(kEnd, at);
    if (end == std::string::npos) break;
    end += sizeof kEnd - 1;
    std::string pem = text->substr(at, end - at);
    at = end;
    DWORD size = 0;
    if (!::CryptStringToBinaryA(pem.data(), static_cast<DWORD>(pem.size()),
                                CRYPT_STRING_BASE64HEADER, nullptr, &size, nullptr, nullptr)) {
      continue;
    }
    std::vector<BYTE> der(size);
    if (!::CryptStringToBinaryA(pem.data(), static_cast<DWORD>(pem.size()),
                                CRYPT_STRING_BASE64HEADER, der.data(), &size, nullptr, nullptr)) {
      continue;
    }
    ::CertAddEncodedCertificateToStore(trust->store(), X509_ASN_ENCODING, der.data(), size,
                                       CERT_STORE_ADD_USE_EXISTING, nullptr);
  }
  if (trust->empty()) {
    return Error::New(
        printf_format::sprintf("tls: cannot load SSL_CERT_FILE %s: no certificate in it", path));
  }
  return std::shared_ptr<const TlsTrust>(trust);
}

struct TlsSession::Handles {
  CredHandle cred{};
  CtxtHandle ctx{};
  bool haveCred = false;
  bool haveCtx = false;
  SecPkgContext_StreamSizes sizes{};

  ~Handles() {
    if (haveCtx) ::DeleteSecurityContext(&ctx);
    if (haveCred) ::FreeCredentialsHandle(&cred);
  }
};

TlsSession::TlsSession(std::shared_ptr<const TlsTrust> trust)
    : trust_(std::move(trust)), handles_(std::make_unique<Handles>()) {}

TlsSession::~TlsSession() = default;

void TlsSession::addInput(const char* data, size_t n) { input_.append(data, n); }

boost::system::error_code TlsSession::fail(long status) {
  error_ = boost::system::error_code(static_cast<int>(status), tlsCategory());
  return error_;
}

TlsSession::Status TlsSession::handshake(const std::string& host, std::string& out) {
  Handles& h = *handles_;
  if (!h.haveCred) {
    SCHANNEL_CRED cred{};
    cred.dwVersion = SCHANNEL_CRED_VERSION;
    cred.grbitEnabledProtocols = SP_PROT_TLS1_2_CLIENT;
    // The certificate is checked below, against the store and the extra certificates; no
    // client certificate is offered.
    cred.dwFlags =
        SCH_CRED_MANUAL_CRED_VALIDATION | SCH_CRED_NO_DEFAULT_CREDS | SCH_USE_STRONG_CRYPTO;
    wchar_t package[] = UNISP_NAME_W;
    SECURITY_STATUS st = ::AcquireCredentialsHandleW(
        nullptr, package, SECPKG_CRED_OUTBOUND, nullptr, &cred, nullptr, nullptr, &h.cred, nullptr);
    if (st != SEC_E_OK) {
      fail(st);
      return Status::kFailed;
    }
    h.haveCred = true;
  }
  std::wstring target = widenHost(host);
  const ULONG wanted = ISC_REQ_SEQUENCE_DETECT | ISC_REQ_REPLAY_DETECT | ISC_REQ_CONFIDENTIALITY |
                       ISC_REQ_ALLOCATE_MEMORY | ISC_REQ_STREAM | ISC_REQ_EXTENDED_ERROR |
                       ISC_REQ_MANUAL_CRED_VALIDATION;
  for (;;) {
    if (h.haveCtx && input_.empty()) return Status::kNeedInput;
    SecBuffer inBufs[2] = {
        {static_cast<ULONG>(input_.size()), SECBUFFER_TOKEN, input_.data()},
        {0, SECBUFFER_EMPTY, nullptr},
    };
    SecBufferDesc inDesc{SECBUFFER_VERSION, 2, inBufs};
    SecBuffer outBuf{0, SECBUFFER_TOKEN, nullptr};
    SecBufferDesc outDesc{SECBUFFER_VERSION, 1, &outBuf};
    ULONG attrs = 0;
    SECURITY_STATUS st = ::InitializeSecurityContextW(
        &h.cred, h.haveCtx ? &h.ctx : nullptr, target.data(), wanted, 0, 0,
        h.haveCtx ? &inDesc : nullptr, 0, h.haveCtx ? nullptr : &h.ctx, &outDesc, &attrs, nullptr);
    if (!h.haveCtx && (st == SEC_E_OK || st == SEC_I_CONTINUE_NEEDED)) h.haveCtx = true;
    if (outBuf.pvBuffer != nullptr) {
      if (st == SEC_E_OK || st == SEC_I_CONTINUE_NEEDED ||
          (FAILED(st) && (attrs & ISC_RET_EXTENDED_ERROR))) {
        out.append(static_cast<const char*>(outBuf.pvBuffer), outBuf.cbBuffer);
      }
      ::FreeContextBuffer(outBuf.pvBuffer);
    }
    if (st == SEC_E_INCOMPLETE_MESSAGE) return Status::kNeedInput;
    if (st == SEC_I_INCOMPLETE_CREDENTIALS) continue;  // asked for a client certificate: none
    if (st != SEC_E_OK && st != SEC_I_CONTINUE_NEEDED) {
      fail(st);
      return Status::kFailed;
    }
    // What the step did not use starts the next message.
    if (inBufs[1].BufferType == SECBUFFER_EXTRA && inBufs[1].cbBuffer > 0) {
      input_.erase(0, input_.size() - inBufs[1].cbBuffer);
    } else {
      input_.clear();
    }
    if (st == SEC_I_CONTINUE_NEEDED) {
      if (input_.empty()) return Status::kNeedInput;
      continue;
    }
    st = ::QueryContextAttributesW(&h.ctx, SECPKG_ATTR_STREAM_SIZES, &h.sizes);
    if (st != SEC_E_OK) {
      fail(st);
      return Status::kFailed;
    }
    if (verifyPeer(host)) return Status::kFailed;
    return Status::kDone;
  }
}

boost::system::error_code TlsSession::verifyPeer(const std::string& host) {
  PCCERT_CONTEXT cert = nullptr;
  SECURITY_STATUS st =
      ::QueryContextAttributesW(&handles_->ctx, SECPKG_ATTR_REMOTE_CERT_CONTEXT, &cert);
  if (st != SEC_E_OK || cert == nullptr) return fail(st != SEC_E_OK ? st : SEC_E_NO_CREDENTIALS);

  // The chain is built from the store's roots, the intermediates the server sent and the extra
  // certificates; a root found only among the extra ones is trusted as well.
  HCERTSTORE pool = ::CertOpenStore(CERT_STORE_PROV_COLLECTION, 0, 0, 0, nullptr);
  if (pool != nullptr) {
    ::CertAddStoreToCollection(pool, cert->hCertStore, 0, 0);
    if (trust_) ::CertAddStoreToCollection(pool, trust_->store(), 0, 0);
  }
  LPSTR serverAuth = const_cast<LPSTR>(szOID_PKIX_KP_SERVER_AUTH);
  CERT_CHAIN_PARA para{};
  para.cbSize = sizeof para;
  para.RequestedUsage.dwType = USAGE_MATCH_TYPE_AND;
  para.RequestedUsage.Usage.cUsageIdentifier = 1;
  para.RequestedUsage.Usage.rgpszUsageIdentifier = &serverAuth;
  PCCERT_CHAIN_CONTEXT chain = nullptr;
  BOOL built = ::CertGetCertificateChain(
      nullptr, cert, nullptr, pool != nullptr ? pool : cert->hCertStore, &para, 0, nullptr, &chain);
  boost::system::error_code result;
  if (!built || chain == nullptr) {
    result = fail(static_cast<long>(HRESULT_FROM_WIN32(::GetLastError())));
  } else {
    DWORD status = chain->TrustStatus.dwErrorStatus;
    bool extraRoot = false;
    if (status == CERT_TRUST_IS_UNTRUSTED_ROOT && trust_ && chain->cChain > 0) {
      const CERT_SIMPLE_CHAIN* simple = chain->rgpChain[0];
      if (simple->cElement > 0) {
        extraRoot = trust_->holds(simple->rgpElement[simple->cElement - 1]->pCertContext);
      }
    }
    if (status != CERT_TRUST_NO_ERROR && !extraRoot) {
      result = fail(status & CERT_TRUST_IS_UNTRUSTED_ROOT        ? CERT_E_UNTRUSTEDROOT
                    : status & CERT_TRUST_IS_NOT_TIME_VALID      ? CERT_E_EXPIRED
                    : status & CERT_TRUST_IS_NOT_VALID_FOR_USAGE ? CERT_E_WRONG_USAGE
                                                                 : CERT_E_CHAINING);
    } else {
      std::wstring name = widenHost(host);
      SSL_EXTRA_CERT_CHAIN_POLICY_PARA ssl{};
      ssl.cbSize = sizeof ssl;
      ssl.dwAuthType = AUTHTYPE_SERVER;
      ssl.fdwChecks = extraRoot ? 0x00000100 /* SECURITY_FLAG_IGNORE_UNKNOWN_CA */ : 0;
      ssl.pwszServerName = name.data();
      CERT_CHAIN_POLICY_PARA policy{};
      policy.cbSize = sizeof policy;
      policy.pvExtraPolicyPara = &ssl;
      CERT_CHAIN_POLICY_STATUS verdict{};
      verdict.cbSize = sizeof verdict;
      if (!::CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_SSL, chain, &policy, &verdict)) {
        result = fail(static_cast<long>(HRESULT_FROM_WIN32(::GetLastError())));
      } else if (verdict.dwError != 0) {
        result = fail(static_cast<long>(verdict.dwError));
      }
    }
  }
  if (chain != nullptr) ::CertFreeCertificateChain(chain);
  if (pool != nullptr) ::CertCloseStore(pool, 0);
  ::CertFreeCertificateContext(cert);
  return result;
}

TlsSession::Status TlsSession::decrypt() {
  Handles& h = *handles_;
  size_t before = plain_.size();
  while (!input_.empty()) {
    SecBuffer bufs[4] = {
        {static_cast<ULONG>(input_.size()), SECBUFFER_DATA, input_.data()},
        {0, SECBUFFER_EMPTY, nullptr},
        {0, SECBUFFER_EMPTY, nullptr},
        {0, SECBUFFER_EMPTY, nullptr},
    };
    SecBufferDesc desc{SECBUFFER_VERSION, 4, bufs};
    SECURITY_STATUS st = ::DecryptMessage(&h.ctx, &desc, 0, nullptr);
    if (st == SEC_E_INCOMPLETE_MESSAGE) break;
    if (st == SEC_I_CONTEXT_EXPIRED)
      return plain_.size() > before ? Status::kData : Status::kClosed;
    if (st != SEC_E_OK) {
      fail(st);
      return Status::kFailed;
    }
    // The plain text and what is left over point into input_, which is decrypted in place.
    size_t extra = 0;
    for (const SecBuffer& b : bufs) {
      if (b.BufferType == SECBUFFER_DATA)
        plain_.append(static_cast<const char*>(b.pvBuffer), b.cbBuffer);
      if (b.BufferType == SECBUFFER_EXTRA) extra = b.cbBuffer;
    }
    input_.erase(0, input_.size() - extra);
  }
  return plain_.size() > before ? Status::kData : Status::kNeedInput;
}

size_t TlsSession::maxRecordBytes() const { return handles_->sizes.cbMaximumMessage; }

size_t TlsSession::encrypt(const char* data, size_t n, std::string& out) {
  const SecPkgContext_StreamSizes& sizes = handles_->sizes;
  size_t take = std::min<size_t>(n, sizes.cbMaximumMessage);
  if (take == 0) return 0;
  size_t start = out.size();
  out.resize(start + sizes.cbHeader + take + sizes.cbTrailer);
  char* record = out.data() + start;
  std::memcpy(record + sizes.cbHeader, data, take);
  SecBuffer bufs[4] = {
      {sizes.cbHeader, SECBUFFER_STREAM_HEADER, record},
      {static_cast<ULONG>(take), SECBUFFER_DATA, record + sizes.cbHeader},
      {sizes.cbTrailer, SECBUFFER_STREAM_TRAILER, record + sizes.cbHeader + take},
      {0, SECBUFFER_EMPTY, nullptr},
  };
  SecBufferDesc desc{SECBUFFER_VERSION, 4, bufs};
  SECURITY_STATUS st = ::EncryptMessage(&handles_->ctx, 0, &desc, 0);
  if (st != SEC_E_OK) {
    out.resize(start);
    fail(st);
    return 0;
  }
  out.resize(start + bufs[0].cbBuffer + bufs[1].cbBuffer + bufs[2].cbBuffer);
  return take;
}

}  // namespace wdl::net::windows
