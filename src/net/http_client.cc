#include "net/http_client.h"

#include <curl/curl.h>

#if WDL_WS_OPENSSL
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "net/trust_store.h"
#endif

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <map>
#include <memory>
#include <vector>

#include "base/io.h"
#include "base/mutex.h"
#include "base/strings.h"
#include "os/private_handles.h"
#include "os/socket_errors.h"

namespace wdl::net {

namespace {

// Enough for the local proxy's callers at once to find a kept connection.
constexpr size_t kMaxIdleSlots = 32;
// Body bytes buffered ahead of the reader before the transfer is paused: four 16 KiB chunks of
// libcurl's, enough for a reader that writes to a disk to keep up with a fast peer.
constexpr size_t kMaxBuffered = 64 * 1024;
constexpr long kMaxRedirects = 10;
constexpr std::chrono::milliseconds kMaxPollWait{1000};
constexpr std::chrono::milliseconds kMaxAbortablePollWait{100};

// libcurl's sockets, opened so that no program started later receives them: kept connections
// would otherwise stay open in every script and in the program a self-upgrade hands over to.
curl_socket_t openPrivateSocket(void*, curlsocktype, struct curl_sockaddr* address) {
  os::NativeSocket s = os::openPrivateSocket(address->family, address->socktype, address->protocol);
  return s == -1 ? CURL_SOCKET_BAD : static_cast<curl_socket_t>(s);
}

void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The first of the variables that is set and not empty.
std::string envAny(const char* a, const char* b) {
  for (const char* name : {a, b}) {
    const char* v = std::getenv(name);
    if (v && *v) return v;
  }
  return "";
}

#if !WDL_WS_OPENSSL
// The system's bundle followed by extraPem; empty when libcurl has no bundle file.
std::string systemBundleText(const std::string& extraPem) {
  CURL* probe = curl_easy_init();
  char* bundle = nullptr;
  if (probe) curl_easy_getinfo(probe, CURLINFO_CAINFO, &bundle);
  std::string pem;
  bool haveBundle = bundle && readWholeFile(bundle, pem);
  if (probe) curl_easy_cleanup(probe);
  if (!haveBundle) return "";
  pem += "\n";
  pem += extraPem;
  return pem;
}

// libcurl's own CA bundle followed by the PEM file extra, so that the file adds to the system's
// trust rather than replacing it (as CURLOPT_CAINFO would). Empty when the file cannot be read
// (libcurl then names it in the request's error) or when libcurl has no bundle file (Schannel,
// which checks peers against the Windows store: there the file is the whole trust).
// One copy serves every client of the process while any holds it (the system's list is some
// 200 KiB, and the agent keeps several clients), one per content of the extra file.
std::shared_ptr<const std::string> systemBundleWith(const std::string& extra) {
  std::string extraPem;
  if (!readWholeFile(extra.c_str(), extraPem)) return std::make_shared<const std::string>();
  static Mutex* mu = new Mutex;  // never destroyed: clients may outlive exit
  static auto* shared = new std::map<std::string, std::weak_ptr<const std::string>>;
  MutexLock lock(*mu);
  std::weak_ptr<const std::string>& slot = (*shared)[extraPem];
  if (std::shared_ptr<const std::string> pem = slot.lock()) return pem;
  auto pem = std::make_shared<const std::string>(systemBundleText(extraPem));
  slot = pem;
  return pem;
}

#else
// libcurl loads no certificates of its own (a parsed bundle for every connection); every TLS
// context it makes for a transfer gets the process's shared store instead.
CURLcode useTrustStore(CURL*, void* sslctx, void* store) {
  auto* ctx = static_cast<SSL_CTX*>(sslctx);
  X509_STORE_up_ref(static_cast<X509_STORE*>(store));
  SSL_CTX_set_cert_store(ctx, static_cast<X509_STORE*>(store));
  // As libcurl does for its own store: a trusted intermediate certificate is enough.
  X509_VERIFY_PARAM_set_flags(SSL_CTX_get0_param(ctx), X509_V_FLAG_PARTIAL_CHAIN);
  // A kept connection waits for its next request without its two record buffers (some 34 KiB).
  SSL_CTX_set_mode(ctx, SSL_MODE_RELEASE_BUFFERS);
  return CURLE_OK;
}
#endif

// One transfer channel: a multi handle with its one easy handle. The multi handle keeps the
// connection cache, so a slot taken again reuses the connections its earlier requests opened.
struct Slot {
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
};

}  // namespace

struct HttpClient::Pool {
  explicit Pool(HttpClientOptions opts) : options(std::move(opts)) {
    globalInit();
    if (options.caFile) {
      caFile = *options.caFile;
    } else if (const char* env = std::getenv("SSL_CERT_FILE"); env && *env) {
      caFile = env;
    }
#if WDL_WS_OPENSSL
    // A file that cannot be loaded is left to libcurl, by name, so that its error names it.
    if (Result<X509_STORE*> store = sharedTrustStore(caFile); store.ok())
      trustStore = store.value();
#else
    trustedPem = caFile.empty() ? std::make_shared<const std::string>() : systemBundleWith(caFile);
#endif
  }

  ~Pool() {
    for (Slot& s : idle) destroy(s);
#if WDL_WS_OPENSSL
    if (trustStore) X509_STORE_free(trustStore);
#endif
  }

  Slot acquire() {
    {
      MutexLock lock(mu);
      if (!idle.empty()) {
        Slot s = idle.back();
        idle.pop_back();
        return s;
      }
    }
    return Slot{curl_multi_init(), curl_easy_init()};
  }

  void release(Slot s) {
    {
      MutexLock lock(mu);
      if (idle.size() < kMaxIdleSlots) {
        idle.push_back(s);
        return;
      }
    }
    destroy(s);
  }

  static void destroy(Slot& s) {
    if (s.easy) curl_easy_cleanup(s.easy);
    if (s.multi) curl_multi_cleanup(s.multi);
    s = Slot{};
  }

  std::optional<ProxySetting> proxy() {
    MutexLock lock(mu);
    return explicitProxy;
  }

  const HttpClientOptions options;
  std::string caFile;  // empty: the system's CA list
#if WDL_WS_OPENSSL
  // The system's certificates and caFile's; null: caFile alone, by name.
  X509_STORE* trustStore = nullptr;
#else
  // The system's bundle and caFile together, read once; empty: caFile alone, by name.
  std::shared_ptr<const std::string> trustedPem;
#endif
  std::atomic<long> connections{0};

  Mutex mu;
  std::vector<Slot> idle GUARDED_BY(mu);
  std::optional<ProxySetting> explicitProxy GUARDED_BY(mu);
};

namespace {

// One request from start to the end of its body. Owned by the caller's response reader once the
// headers are in; all use is from one thread at a time.
class Transfer {
 public:
  Transfer(std::shared_ptr<HttpClient::Pool> pool, const HttpRequest& request)
      : pool_(std::move(pool)), request_(request) {}

  ~Transfer() {
    if (!done_) detach();  // mid-transfer: the connection is closed, not reused
    if (headerList_) curl_slist_free_all(headerList_);
  }

  // Starts the request and waits for the final response's headers.
  Error start() {
    slot_ = pool_->acquire();
    if (!slot_.multi || !slot_.easy) return failStart("cannot initialise the HTTP transport");
    configure();
    started_ = std::chrono::steady_clock::now();
    if (curl_multi_add_handle(slot_.multi, slot_.easy) != CURLM_OK) {
      return failStart("cannot start the HTTP transfer");
    }
    attached_ = true;
    driveUntil([this] { return headersDone_; });
    // Once the headers are in, a failure belongs to the body and shows when it is read.
    if (!headersDone_ && done_ && result_ != CURLE_OK) {
      std::string text = requestLabel(request_) + ": " + errorText_;
      return result_ == CURLE_OPERATION_TIMEDOUT ? Error::TimedOut(std::move(text))
                                                 : Error::New(std::move(text));
    }
    if (!final_.valid) {
      return Error::New(requestLabel(request_) + ": malformed HTTP response");
    }
    return Error();
  }

  void fillResponse(HttpResponse& resp) const {
    resp.statusCode = final_.code;
    resp.status = final_.status;
    resp.proto = final_.proto;
    for (const auto& [k, v] : final_.fields) resp.headers.add(k, v);
  }

  Result<size_t> read(char* buf, size_t n) {
    if (n == 0) return size_t{0};
    if (pos_ == data_.size()) {
      data_.clear();
      pos_ = 0;
      // Nothing is buffered: what arrives now goes straight into the caller's buffer, as far as
      // it fits, and only the rest is kept for the next read.
      direct_ = Direct{buf, n, 0};
      if (paused_ && !done_) {
        paused_ = false;
        curl_easy_pause(slot_.easy, CURLPAUSE_CONT);  // may deliver the held chunk at once
      }
      driveUntil([this] { return direct_.filled > 0 || pos_ < data_.size(); });
      size_t filled = direct_.filled;
      direct_ = Direct{};
      if (filled > 0) return filled;
    }
    if (pos_ < data_.size()) {
      size_t k = std::min(n, data_.size() - pos_);
      std::copy_n(data_.data() + pos_, k, buf);
      pos_ += k;
      return k;
    }
    if (result_ != CURLE_OK) return Error::New(errorText_);
    return size_t{0};
  }

 private:
  struct Block {
    bool valid = false;
    int code = 0;
    std::string proto;
    std::string status;
    std::vector<std::pair<std::string, std::string>> fields;
    bool hasLocation() const {
      return std::any_of(fields.begin(), fields.end(), [](const auto& f) {
        return !f.second.empty() && equalFoldAscii(f.first, "Location");
      });
    }
  };

  Error failStart(const std::string& why) {
    done_ = true;
    result_ = CURLE_FAILED_INIT;
    errorText_ = why;
    if (slot_.multi || slot_.easy) HttpClient::Pool::destroy(slot_);
    return Error::New(requestLabel(request_) + ": " + why);
  }

  void configure() {
    CURL* e = slot_.easy;
    const HttpClientOptions& o = pool_->options;
    curl_easy_reset(e);
    const Url& u = request_.url;
    target_ = u.scheme + "://" + u.host + u.requestUri();
    curl_easy_setopt(e, CURLOPT_URL, target_.c_str());
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, &openPrivateSocket);
    curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_PATH_AS_IS, 1L);  // the path goes out as the caller wrote it
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf_);
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Transfer::onHeader);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Transfer::onData);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, this);
    curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    if (o.followRedirects) {
      curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
      curl_easy_setopt(e, CURLOPT_MAXREDIRS, kMaxRedirects);
    }
#if WDL_WS_OPENSSL
    if (pool_->trustStore) {
      curl_easy_setopt(e, CURLOPT_CAINFO, nullptr);
      curl_easy_setopt(e, CURLOPT_CAPATH, nullptr);
      curl_easy_setopt(e, CURLOPT_PROXY_CAINFO, nullptr);
      curl_easy_setopt(e, CURLOPT_PROXY_CAPATH, nullptr);
      curl_easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, &useTrustStore);
      curl_easy_setopt(e, CURLOPT_SSL_CTX_DATA, pool_->trustStore);
    } else if (!pool_->caFile.empty()) {
      curl_easy_setopt(e, CURLOPT_CAINFO, pool_->caFile.c_str());
    }
#else
    if (!pool_->trustedPem->empty()) {
      curl_blob trusted{const_cast<char*>(pool_->trustedPem->data()), pool_->trustedPem->size(),
                        CURL_BLOB_NOCOPY};
      curl_easy_setopt(e, CURLOPT_CAINFO_BLOB, &trusted);
    } else if (!pool_->caFile.empty()) {
      curl_easy_setopt(e, CURLOPT_CAINFO, pool_->caFile.c_str());
    }
#endif
    if (!o.unixSocketPath.empty()) {
      curl_easy_setopt(e, CURLOPT_UNIX_SOCKET_PATH, o.unixSocketPath.c_str());
    }

    if (o.dialer) {
      // The connect limit is libcurl's; the read-write deadline counts from the moment the
      // connection is up, which only this driver knows (see deadlinePassed). The overall limit
      // below is the latest that deadline can be.
      curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS,
                       static_cast<long>(o.dialer->connectTimeout.count()));
      curl_easy_setopt(
          e, CURLOPT_TIMEOUT_MS,
          static_cast<long>((o.dialer->connectTimeout + o.dialer->readWriteTimeout).count()));
      // A kept connection would carry its old deadline into the next request.
      curl_easy_setopt(e, CURLOPT_FRESH_CONNECT, 1L);
      curl_easy_setopt(e, CURLOPT_FORBID_REUSE, 1L);
      curl_easy_setopt(e, CURLOPT_PROXY, "");
      curl_easy_setopt(e, CURLOPT_NOPROXY, "*");
    } else {
      if (o.timeout.count() > 0) {
        curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(o.timeout.count()));
      }
      if (o.connectTimeout.count() > 0) {
        curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(o.connectTimeout.count()));
      }
      if (!o.reuseConnections) curl_easy_setopt(e, CURLOPT_FORBID_REUSE, 1L);
      if (std::optional<ProxySetting> named = pool_->proxy()) {
        proxy_ = named->url.scheme + "://" + named->url.host;
        noProxy_ = named->noProxy;
        if (named->url.hasUser) {
          proxyUser_ = named->url.user;
          proxyPassword_ = named->url.password;
          curl_easy_setopt(e, CURLOPT_PROXYUSERNAME, proxyUser_.c_str());
          curl_easy_setopt(e, CURLOPT_PROXYPASSWORD, proxyPassword_.c_str());
          curl_easy_setopt(e, CURLOPT_PROXYAUTH, static_cast<long>(CURLAUTH_BASIC));
        }
#if WDL_WS_OPENSSL
        if (!pool_->trustStore && !pool_->caFile.empty()) {
          curl_easy_setopt(e, CURLOPT_PROXY_CAINFO, pool_->caFile.c_str());
        }
#else
        if (!pool_->trustedPem->empty()) {
          curl_blob trusted{const_cast<char*>(pool_->trustedPem->data()), pool_->trustedPem->size(),
                            CURL_BLOB_NOCOPY};
          curl_easy_setopt(e, CURLOPT_PROXY_CAINFO_BLOB, &trusted);
        } else if (!pool_->caFile.empty()) {
          curl_easy_setopt(e, CURLOPT_PROXY_CAINFO, pool_->caFile.c_str());
        }
#endif
      } else if (o.proxyFromEnvironment) {
        proxy_ = u.scheme == "https" ? envAny("HTTPS_PROXY", "https_proxy")
                                     : envAny("HTTP_PROXY", "http_proxy");
        noProxy_ = envAny("NO_PROXY", "no_proxy");
      }
      // Set explicitly, so libcurl's own environment reading never differs from the rule above.
      curl_easy_setopt(e, CURLOPT_PROXY, proxy_.c_str());
      curl_easy_setopt(e, CURLOPT_NOPROXY, noProxy_.empty() ? nullptr : noProxy_.c_str());
    }

    const std::string& m = request_.method;
    if (m == "GET") {
      curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
    } else if (m == "HEAD") {
      curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
    } else {
      curl_easy_setopt(e, CURLOPT_POST, 1L);
      curl_easy_setopt(e, CURLOPT_POSTFIELDS, request_.body.data());
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE,
                       static_cast<curl_off_t>(request_.body.size()));
      if (m != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, m.c_str());
    }

    for (const auto& [k, v] : request_.headers.all()) {
      // "Name;" is libcurl's way of sending a header with an empty value.
      std::string line = v.empty() ? k + ";" : k + ": " + v;
      headerList_ = curl_slist_append(headerList_, line.c_str());
    }
    // Nothing beyond the caller's headers: no default Accept, no Expect: 100-continue.
    if (!request_.headers.has("Accept")) headerList_ = curl_slist_append(headerList_, "Accept:");
    if (!request_.headers.has("Expect")) headerList_ = curl_slist_append(headerList_, "Expect:");
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, headerList_);
  }

  template <class Ready>
  void driveUntil(Ready ready) {
    while (!done_ && !ready()) {
      int running = 0;
      CURLMcode mc = curl_multi_perform(slot_.multi, &running);
      if (mc != CURLM_OK) {
        finish(CURLE_RECV_ERROR, curl_multi_strerror(mc));
        return;
      }
      int left = 0;
      CURLM* multi = slot_.multi;
      while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
        if (msg->msg == CURLMSG_DONE && msg->easy_handle == slot_.easy) {
          CURLcode code = msg->data.result;
          finish(code, failureText(code));
          break;  // the slot is back in the pool now
        }
      }
      if (done_ || ready()) return;
      if (deadlinePassed()) {
        finish(CURLE_OPERATION_TIMEDOUT, "i/o timeout");
        return;
      }
      if (aborted()) {
        finish(CURLE_ABORTED_BY_CALLBACK, "request aborted");
        return;
      }
      curl_multi_poll(slot_.multi, nullptr, 0, static_cast<int>(pollWait().count()), nullptr);
    }
  }

  // libcurl's text, with the system's reason for a refused connection ("permission denied" on a
  // socket file the agent may not open), which libcurl leaves out.
  std::string failureText(CURLcode code) {
    std::string text = errbuf_[0] ? errbuf_ : curl_easy_strerror(code);
    long osErrno = 0;
    if (code == CURLE_COULDNT_CONNECT &&
        curl_easy_getinfo(slot_.easy, CURLINFO_OS_ERRNO, &osErrno) == CURLE_OK && osErrno != 0) {
      text += ": " + os::socketErrorText(static_cast<int>(osErrno));
    }
    return text;
  }

  // The dialer's deadline: readWriteTimeout after the connection came up.
  bool deadlinePassed() {
    const auto& dialer = pool_->options.dialer;
    if (!dialer) return false;
    if (!deadline_) {
      curl_off_t connectedUs = 0;
      if (curl_easy_getinfo(slot_.easy, CURLINFO_CONNECT_TIME_T, &connectedUs) == CURLE_OK &&
          connectedUs > 0) {
        deadline_ = started_ + std::chrono::microseconds(connectedUs) + dialer->readWriteTimeout;
      }
    }
    return deadline_ && std::chrono::steady_clock::now() >= *deadline_;
  }

  bool aborted() const {
    const auto& flag = pool_->options.abort;
    return flag && flag->load();
  }

  std::chrono::milliseconds pollWait() const {
    if (pool_->options.abort) return std::min(kMaxAbortablePollWait, untilDeadline());
    return untilDeadline();
  }

  std::chrono::milliseconds untilDeadline() const {
    if (!deadline_) return kMaxPollWait;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        *deadline_ - std::chrono::steady_clock::now());
    return std::clamp(left + std::chrono::milliseconds(1), std::chrono::milliseconds(1),
                      kMaxPollWait);
  }

  // The transfer is over (successfully or not); its slot goes back to the pool at once, so the
  // connection can serve the next request while the caller still reads buffered bytes.
  void finish(CURLcode code, const std::string& text) {
    if (done_) return;
    done_ = true;
    result_ = code;
    if (code != CURLE_OK) errorText_ = text;
    if (code == CURLE_OK && !headersDone_ && current_.valid) {
      final_ = current_;
      headersDone_ = true;
    }
    long opened = 0;
    if (curl_easy_getinfo(slot_.easy, CURLINFO_NUM_CONNECTS, &opened) == CURLE_OK) {
      pool_->connections += opened;
    }
    detach();
  }

  void detach() {
    if (!slot_.easy) return;
    if (attached_) curl_multi_remove_handle(slot_.multi, slot_.easy);
    attached_ = false;
    pool_->release(slot_);
    slot_ = Slot{};
    done_ = true;
  }

  static size_t onHeader(char* p, size_t size, size_t n, void* ud) {
    auto* t = static_cast<Transfer*>(ud);
    size_t len = size * n;
    std::string_view line(p, len);
    if (line.substr(0, 5) == "HTTP/") {
      t->current_ = Block{};
      Result<StatusLine> sl = parseStatusLine(line);
      if (sl.ok()) {
        t->current_.valid = true;
        t->current_.code = sl->code;
        t->current_.proto = sl->proto;
        t->current_.status = sl->status;
      }
      return len;
    }
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.empty()) {
      t->endOfBlock();
      return len;
    }
    auto trim = [](std::string_view s) {
      while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
      while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
      return s;
    };
    auto& fields = t->current_.fields;
    if ((line[0] == ' ' || line[0] == '\t') && !fields.empty()) {
      fields.back().second += " " + std::string(trim(line));  // folded continuation line
      return len;
    }
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) return len;
    fields.emplace_back(std::string(trim(line.substr(0, colon))),
                        std::string(trim(line.substr(colon + 1))));
    return len;
  }

  // A header block ended: it is the final response unless an interim one or a redirect that
  // libcurl goes on to follow.
  void endOfBlock() {
    int code = current_.code;
    bool interim = code >= 100 && code < 200 && code != 101;
    bool followed = pool_->options.followRedirects &&
                    (code == 301 || code == 302 || code == 303 || code == 307 || code == 308) &&
                    current_.hasLocation();
    if (!interim && !followed && !headersDone_) {
      final_ = current_;
      headersDone_ = true;
    }
  }

  static size_t onData(char* p, size_t size, size_t n, void* ud) {
    auto* t = static_cast<Transfer*>(ud);
    size_t len = size * n;
    if (!t->headersDone_) {  // body bytes mean this block is the final response
      t->final_ = t->current_;
      t->headersDone_ = true;
    }
    Direct& direct = t->direct_;
    if (direct.buf && t->data_.empty() && len <= direct.size - direct.filled) {
      std::copy_n(p, len, direct.buf + direct.filled);
      direct.filled += len;
      return len;
    }
    if (t->data_.size() - t->pos_ >= kMaxBuffered) {
      t->paused_ = true;
      return CURL_WRITEFUNC_PAUSE;  // libcurl keeps the chunk and delivers it again on resume
    }
    // A body that runs ahead of its reader gets the largest buffer at once: grown step by step,
    // every abandoned size would stay behind in the reading thread's heap.
    if (!t->data_.empty() && t->data_.size() + len > t->data_.capacity()) {
      t->data_.erase(0, t->pos_);  // what was read makes room first
      t->pos_ = 0;
      if (t->data_.size() + len > t->data_.capacity()) t->data_.reserve(kMaxBuffered + len);
    }
    t->data_.append(p, len);
    return len;
  }

  const std::shared_ptr<HttpClient::Pool> pool_;
  const HttpRequest request_;
  Slot slot_;
  bool attached_ = false;
  std::string target_;
  std::string proxy_;
  std::string noProxy_;
  std::string proxyUser_;
  std::string proxyPassword_;
  curl_slist* headerList_ = nullptr;
  char errbuf_[CURL_ERROR_SIZE] = {};
  std::chrono::steady_clock::time_point started_;
  std::optional<std::chrono::steady_clock::time_point> deadline_;

  Block current_;  // the header block being received
  Block final_;    // the response handed to the caller
  bool headersDone_ = false;
  std::string data_;  // body bytes received and not yet read; data_[pos_..] is unread
  size_t pos_ = 0;
  // The caller's buffer while a read waits with nothing buffered; body bytes fill it first.
  struct Direct {
    char* buf = nullptr;
    size_t size = 0;
    size_t filled = 0;
  } direct_;
  bool paused_ = false;
  bool done_ = false;
  CURLcode result_ = CURLE_OK;
  std::string errorText_;
};

class TransferBody : public Reader {
 public:
  explicit TransferBody(std::unique_ptr<Transfer> t) : t_(std::move(t)) {}
  Result<size_t> read(char* buf, size_t n) override { return t_->read(buf, n); }

 private:
  std::unique_ptr<Transfer> t_;
};

}  // namespace

HttpClient::HttpClient(HttpClientOptions options)
    : pool_(std::make_shared<Pool>(std::move(options))) {}

HttpClient::~HttpClient() = default;

const HttpClientOptions& HttpClient::options() const { return pool_->options; }

void HttpClient::setProxy(std::optional<ProxySetting> proxy) {
  MutexLock lock(pool_->mu);
  pool_->explicitProxy = std::move(proxy);
}

bool HttpClient::mayUseProxy(const Url& url) const {
  const HttpClientOptions& o = pool_->options;
  if (o.dialer) return false;
  if (pool_->proxy()) return true;
  if (!o.proxyFromEnvironment) return false;
  std::string named = url.scheme == "https" ? envAny("HTTPS_PROXY", "https_proxy")
                                            : envAny("HTTP_PROXY", "http_proxy");
  return !named.empty();
}

const std::string& HttpClient::trustFile() const { return pool_->caFile; }

long HttpClient::connectionsOpened() const { return pool_->connections.load(); }

Result<ResponsePtr> HttpClient::send(const HttpRequest& request) {
  auto transfer = std::make_unique<Transfer>(pool_, request);
  if (Error err = transfer->start()) return err;
  auto resp = std::make_unique<HttpResponse>();
  transfer->fillResponse(*resp);
  resp->body = std::make_unique<TransferBody>(std::move(transfer));
  return resp;
}

}  // namespace wdl::net
