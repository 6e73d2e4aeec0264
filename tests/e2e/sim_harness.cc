/*
 * Runs the simulator as a child process and drives it over HTTP for the tests. start() writes the
 * scenario to a temporary directory, launches the program and reads its ports from the first line
 * it prints; the other methods need those ports and the CA file. Most of them go through
 * control(), which sends JSON to a path under /_sim/ by way of call() and callUrl() and parses the
 * answer, and then turn that answer into plain structs. The destructor stops the simulator before
 * it removes the directory.
 */
#include "sim_harness.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <openssl/ecdsa.h>
#include <openssl/pem.h>
#include <openssl/sha.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>

#include "agent_platform.h"

namespace wdl::e2e {

namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

// An upper limit only: waitForOutput() returns earlier if the simulator ends and closes its
// output.
constexpr milliseconds kStartTimeout(20000);

// Empty when the build defines no simulator path; startOnce() turns that into an error.
std::string simBin() {
#ifdef WDL_SIM_BIN
  return WDL_SIM_BIN;
#else
  return "";
#endif
}

std::string lower(std::string s) {
  // The cast matters because tolower is undefined for negative char values.
  for (char& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Expects an array of [name, value] pairs, so order and repeated names are kept, which a JSON
// object would lose.
SimHeaders headersFrom(const Json& list) {
  SimHeaders h;
  for (const Json& pair : list)
    h.emplace_back(pair[0].get<std::string>(), pair[1].get<std::string>());
  return h;
}

// libcurl may deliver a body in several pieces, so each is appended. Returning anything but the
// full byte count would abort the transfer.
size_t appendBody(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

size_t appendHeader(char* data, size_t size, size_t n, void* out) {
  std::string line(data, size * n);
  size_t colon = line.find(':');
  if (colon != std::string::npos) {
    std::string value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ')) value.erase(0, 1);
    while (!value.empty() && (value.back() == '\r' || value.back() == '\n')) value.pop_back();
    static_cast<SimHeaders*>(out)->emplace_back(line.substr(0, colon), value);
  }
  return size * n;
}

// Wine's certificate check (crypt32) takes an ECDSA signature whose r or s is shorter than the
// curve's 32 bytes (about one signature in 128) as invalid; Windows does not.
bool hasShortSignature(X509* cert) {
  const ASN1_BIT_STRING* signature = nullptr;
  X509_get0_signature(&signature, nullptr, cert);
  if (signature == nullptr) return false;
  // d2i_ECDSA_SIG advances the pointer it is given, so it gets a local copy. The signature itself
  // still belongs to the certificate.
  const unsigned char* der = signature->data;
  ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &der, signature->length);
  if (sig == nullptr) return false;  // not ECDSA
  // Leading zero bytes are not counted: an r whose top byte is 0 has at most 31 bytes and makes
  // the signature short.
  const bool isShort =
      BN_num_bytes(ECDSA_SIG_get0_r(sig)) < 32 || BN_num_bytes(ECDSA_SIG_get0_s(sig)) < 32;
  ECDSA_SIG_free(sig);
  return isShort;
}

// A file that cannot be opened or parsed counts as not short, so it does not cause another start.
bool caHasShortSignature(const std::string& caPath) {
  FILE* f = fopen(caPath.c_str(), "r");
  if (f == nullptr) return false;
  X509* cert = PEM_read_X509(f, nullptr, nullptr, nullptr);
  fclose(f);
  if (cert == nullptr) return false;
  const bool isShort = hasShortSignature(cert);
  X509_free(cert);
  return isShort;
}

// The certificate the simulator's HTTPS port shows, checked as above; false when there is none.
bool serverHasShortSignature(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(uint16_t(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // A client context does not verify the peer unless told to, so the handshake works without
  // loading the simulator's CA. The certificate is only inspected here.
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL* ssl = SSL_new(ctx);
  bool isShort = false;
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
    SSL_set_fd(ssl, fd);
    SSL_set_tlsext_host_name(ssl, "localhost");
    if (SSL_connect(ssl) == 1) {
      // get1 hands over a reference of its own, which has to be freed.
      if (X509* cert = SSL_get1_peer_certificate(ssl)) {
        isShort = hasShortSignature(cert);
        X509_free(cert);
      }
      SSL_shutdown(ssl);
    }
  }
  // SSL_free leaves a descriptor set with SSL_set_fd open, hence the separate close below.
  SSL_free(ssl);
  SSL_CTX_free(ctx);
  close(fd);
  return isShort;
}

// A control-API error: the status and the simulator's text.
Error replyError(const std::string& what, const SimHttpReply& r) {
  return Error::New(what + ": " + std::to_string(r.status) + " " + r.body);
}

}  // namespace

// Names match without regard to case and the first match wins. An absent header and an empty one
// both give "".
std::string headerValue(const SimHeaders& headers, const std::string& name) {
  for (const auto& [n, v] : headers) {
    if (lower(n) == lower(name)) return v;
  }
  return "";
}

// Unlike headerValue(), this compares case too, and nullopt tells a missing field from an empty
// one. With repeated names the first is returned.
std::optional<std::string> SimCall::field(const std::string& name) const {
  for (const auto& [n, v] : fields) {
    if (n == name) return v;
  }
  return std::nullopt;
}

size_t SimRouter::openConnections() const {
  size_t n = 0;
  for (const auto& c : connections) n += c.open ? 1 : 0;
  return n;
}

// Returns the first matching reply exactly as it was recorded, not a new serialization of it.
// Frames of other kinds and text that is not JSON are passed over.
std::optional<std::string> SimRouter::replyTextTo(const std::string& uuid) const {
  for (const SimRouterFrame& f : frames) {
    if (f.kind != "reply") continue;
    auto j = parseJson(f.text);
    if (j.ok() && (*j)["event"]["data"].value("request_uuid", "") == uuid) return f.text;
  }
  return std::nullopt;
}

std::string SimHarness::demoScenario() {
  fs::path path = fs::path(WDL_SOURCE_DIR) / "tools" / "pallix-sim" / "scenarios" / "demo.json";
  std::stringstream s;
  // The temporary stream lives until the end of this statement, long enough to be copied. A file
  // that cannot be opened yields an empty string.
  s << std::ifstream(path, std::ios::binary).rdbuf();
  return s.str();
}

Result<std::unique_ptr<SimHarness>> SimHarness::start(const std::string& scenarioJson) {
  // The simulator makes new certificates at every start: for a Windows agent under Wine it is
  // started again until Wine's check takes them.
  for (int attempt = 1;; ++attempt) {
    auto started = startOnce(scenarioJson);
    // Errors are not retried, and an agent that is not a Windows one takes the first simulator
    // that starts.
    if (!started.ok() || !agentPlatform().windows) return started;
    SimHarness& h = **started;
    // Both the CA file and the certificate shown on the HTTPS port must pass. Otherwise `started`
    // goes out of scope, which stops this simulator and deletes its directory before the next
    // attempt.
    if (!caHasShortSignature(h.caPath_) && !serverHasShortSignature(h.httpsPort_)) return started;
    // The twentieth simulator is still checked before giving up.
    if (attempt == 20) return Error::New("pallix-sim made no certificates that Wine accepts");
  }
}

Result<std::unique_ptr<SimHarness>> SimHarness::startOnce(const std::string& scenarioJson) {
  if (simBin().empty()) return Error::New("pallix-sim was not built");
  // Owned from the start, so every early return below runs the destructor, which copes with a
  // missing process and removes the directory.
  std::unique_ptr<SimHarness> h(new SimHarness());
  h->dir_ = makeTempDir();
  h->caPath_ = h->dir_ + "/ca.pem";
  std::string scenarioPath = h->dir_ + "/scenario.json";
  std::ofstream(scenarioPath, std::ios::binary) << scenarioJson;

  // This is the simulator's whole environment; nothing from the test's own, such as proxy
  // settings, reaches it.
  Env env = {{"PATH", "/usr/bin:/bin"}, {"TZ", "UTC"}};
  std::vector<std::string> argv = {simBin(), "--scenario", scenarioPath, "--ca-out", h->caPath_};
  // The URLs the platform hands out name it as localhost under Wine: curl's Schannel backend
  // matches certificates by DNS name only, not by address.
  if (agentPlatform().windows) argv.insert(argv.end(), {"--host", "localhost"});
  auto process = Process::start(argv, env, h->dir_);
  if (!process.ok()) return process.error();
  h->process_ = std::move(process).value();
  // The search covers standard error too, so a match does not yet prove that the ports line is on
  // standard output; the parse below decides that.
  if (!h->process_->waitForOutput("\"http_port\"", kStartTimeout)) {
    return Error::New("pallix-sim did not start: " + h->process_->err());
  }
  std::string out = h->process_->out();
  auto ports = parseJson(out.substr(0, out.find('\n')));
  if (!ports.ok() || !ports->contains("https_port") || !ports->contains("http_port")) {
    return Error::New("pallix-sim printed no ports line: " + out);
  }
  h->httpsPort_ = (*ports)["https_port"].get<int>();
  h->httpPort_ = (*ports)["http_port"].get<int>();
  // Optional, unlike the other two ports: it stays 0 when the simulator does not report one.
  h->metrovaPort_ = ports->value("metrova_port", 0);
  return h;
}

SimHarness::~SimHarness() {
  if (process_) {
    process_->signal(SIGTERM);
    // The simulator ends cleanly on SIGTERM; anything else (a crash, a sanitizer report) is
    // shown, since its output is otherwise only captured.
    std::optional<int> status = process_->wait(milliseconds(5000));
    // An empty optional also differs from 0, so a simulator that has not finished within 5 seconds
    // is reported as well, with "(none)" as its status.
    if (status != 0) {
      std::cerr << "pallix-sim ended with status " << (status ? std::to_string(*status) : "(none)")
                << "; its standard error:\n"
                << process_->err() << std::endl;
    }
    // Kills the simulator if it still runs. This comes before the directory is removed, so that it
    // cannot write there afterwards.
    process_.reset();
  }
  std::error_code ignored;
  if (!dir_.empty()) fs::remove_all(dir_, ignored);
}

// The path is appended to the host as it stands, so it must start with a slash and be escaped
// already.
Result<SimHttpReply> SimHarness::call(const std::string& method, const std::string& path,
                                      const std::string& body, const SimHeaders& headers,
                                      bool https) {
  return callUrl(method, (https ? "https://" + apiHost() : "http://" + metadataHost()) + path, body,
                 headers);
}

Result<SimHttpReply> SimHarness::callMetrova(const std::string& method, const std::string& path,
                                             const std::string& body, const SimHeaders& headers) {
  return callUrl(method, "https://" + metrovaHost() + path, body, headers);
}

// An Error means that the transfer itself failed. Any HTTP status, 404 or 500 included, comes back
// as a reply for the caller to judge, and redirects are not followed.
Result<SimHttpReply> SimHarness::callUrl(const std::string& method, const std::string& url,
                                         const std::string& body, const SimHeaders& headers) {
  CURL* curl = curl_easy_init();
  if (!curl) return Error::New("curl_easy_init failed");
  SimHttpReply reply;
  curl_slist* list = nullptr;
  for (const auto& [n, v] : headers) list = curl_slist_append(list, (n + ": " + v).c_str());
  // No "Expect: 100-continue" pause on large bodies.
  list = curl_slist_append(list, "Expect:");
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  // This replaces only the method word in the request. The body comes from the POST fields below,
  // which are set for everything but GET, so a body given with GET is not sent.
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
  if (method != "GET") {
    // libcurl keeps this pointer without copying, so body must stay alive until the transfer is
    // over. The explicit size lets it contain zero bytes.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(body.size()));
  }
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list);
  curl_easy_setopt(curl, CURLOPT_CAINFO, caPath_.c_str());
  // The star turns off proxies for every host, even when the environment names one.
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 60L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, appendBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply.body);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, appendHeader);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &reply.headers);
  CURLcode rc = curl_easy_perform(curl);
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.status);
  // The handle refers to the list during the transfer, so it can be freed only now.
  curl_slist_free_all(list);
  curl_easy_cleanup(curl);
  if (rc != CURLE_OK) return Error::New(method + " " + url + ": " + curl_easy_strerror(rc));
  reply.contentType = headerValue(reply.headers, "Content-Type");
  return reply;
}

// Goes over plain HTTP, so it does not depend on the certificates. Only status 200 with a JSON
// body counts as success, and for GET the body argument is ignored.
Result<Json> SimHarness::control(const std::string& method, const std::string& path,
                                 const Json& body) {
  auto r = call(method, "/_sim/" + path, method == "GET" ? "" : body.dump(),
                {{"Content-Type", "application/json"}}, false);
  if (!r.ok()) return r.error();
  if (r->status != 200) return replyError(method + " /_sim/" + path, *r);
  auto j = parseJson(r->body);
  if (!j.ok()) return Error::New("/_sim/" + path + " answered no JSON: " + r->body);
  return j;
}

// For commands whose answer holds nothing of use: the JSON is dropped, but it must still parse.
Error SimHarness::controlOk(const std::string& method, const std::string& path, const Json& body) {
  auto r = control(method, path, body);
  return r.ok() ? Error() : r.error();
}

Result<std::vector<SimRequest>> SimHarness::requests(const std::string& prefix) {
  std::string escaped;
  // Percent-encodes the prefix for use in a query: "/a b&c" becomes "/a%20b%26c", where a bare &
  // would end the parameter. The unsigned type keeps isalnum and the shift valid for bytes above
  // 127.
  for (unsigned char c : prefix) {
    static const char kHex[] = "0123456789ABCDEF";
    if (std::isalnum(c) || c == '/' || c == '_' || c == '-' || c == '.') {
      escaped += char(c);
    } else {
      escaped += '%';
      // The high half of the byte comes first: a space, 0x20, gives "2" and then "0".
      escaped += kHex[c >> 4];
      escaped += kHex[c & 15];
    }
  }
  auto j = control("GET", "requests?prefix=" + escaped, Json());
  if (!j.ok()) return j.error();
  std::vector<SimRequest> list;
  for (const Json& r : (*j)["requests"]) {
    SimRequest q;
    q.seq = r["seq"];
    q.scheme = r["scheme"];
    q.method = r["method"];
    q.path = r["path"];
    q.query = r["query"];
    q.headers = headersFrom(r["headers"]);
    q.body = r["body"];
    q.token = r["token"];
    q.status = r["status"];
    q.fault = r["fault"];
    // The one field that may be absent; the others are read as required.
    q.peer = r.value("peer", "");
    q.time = r["time"];
    list.push_back(std::move(q));
  }
  return list;
}

Error SimHarness::clearRequests() { return controlOk("POST", "requests/clear", Json::object()); }

// Path, prefix and method are sent even when empty. The rest is sent only when set, so a fraction
// of 1.0 or more, or a times or delayMs of 0 or less, leaves its key out. The returned id is what
// faultHits() takes.
Result<uint64_t> SimHarness::setFault(const SimFault& f) {
  Json j = {{"path", f.path}, {"prefix", f.prefix}, {"method", f.method}};
  if (!f.bodyContains.empty()) j["body_contains"] = f.bodyContains;
  if (f.status) j["status"] = *f.status;
  if (!f.reason.empty()) j["reason"] = f.reason;
  if (!f.body.empty()) j["body"] = f.body;
  if (!f.contentType.empty()) j["content_type"] = f.contentType;
  if (!f.headers.empty()) j["headers"] = f.headers;
  if (f.delayMs > 0) j["delay_ms"] = f.delayMs;
  if (f.drop) j["drop"] = true;
  if (f.fraction < 1.0) j["fraction"] = f.fraction;
  if (f.times > 0) j["times"] = f.times;
  auto r = control("POST", "faults", j);
  if (!r.ok()) return r.error();
  return (*r)["id"].get<uint64_t>();
}

Error SimHarness::clearFaults() { return controlOk("POST", "faults/clear", Json::object()); }

Result<uint64_t> SimHarness::faultHits(uint64_t id) {
  auto j = control("GET", "faults", Json());
  if (!j.ok()) return j.error();
  for (const Json& f : (*j)["faults"]) {
    if (f["id"] == id) return f["hits"].get<uint64_t>();
  }
  // An unknown id is an error, not 0 hits, so a test cannot mistake a wrong id for a fault that
  // was never used.
  return Error::New("no fault #" + std::to_string(id));
}

Error SimHarness::setOauth(const Json& settings) { return controlOk("POST", "oauth", settings); }

Error SimHarness::revokeTokens() { return controlOk("POST", "oauth/revoke", Json::object()); }

Result<std::vector<SimAuditEntry>> SimHarness::auditEntries(bool withText) {
  // Without texts the entries come back with an empty text; text_bytes is still filled in.
  auto j = control("GET", withText ? "audit_entries" : "audit_entries?text=0", Json());
  if (!j.ok()) return j.error();
  std::vector<SimAuditEntry> list;
  for (const Json& e : (*j)["audit_entries"]) {
    // The values are matched to the struct's members by position, so the two orders have to stay
    // the same.
    list.push_back({e["id"], e["auditee_href"], e["summary"], e.value("text", ""), e["notify"],
                    e["text_bytes"], e["requests"], e["appends"], e["refused"]});
  }
  return list;
}

Result<std::string> SimHarness::auditText(uint64_t id) {
  // Uses call() directly because the answer is the bare text, which control() would try to parse
  // as JSON.
  auto r = call("GET", "/_sim/audit_entries/" + std::to_string(id) + "/text", "", {}, false);
  if (!r.ok()) return r.error();
  if (r->status != 200) return replyError("audit text", *r);
  return r->body;
}

Result<std::map<std::string, std::vector<std::string>>> SimHarness::tags() {
  auto j = control("GET", "tags", Json());
  if (!j.ok()) return j.error();
  return (*j)["tags"].get<std::map<std::string, std::vector<std::string>>>();
}

Error SimHarness::setTags(const std::string& href, const std::vector<std::string>& tags) {
  // The braces build an object with one member: href "/a" with tags x and y is sent as {"/a":
  // ["x", "y"]}.
  return controlOk("POST", "tags", {{href, tags}});
}

Result<std::vector<SimStateRecord>> SimHarness::states() {
  auto j = control("GET", "states", Json());
  if (!j.ok()) return j.error();
  std::vector<SimStateRecord> list;
  for (const Json& s : (*j)["states"]) {
    SimStateRecord r{s["agent_id"], s["state"], std::nullopt};
    // A kind that is not a string, such as null, stays nullopt.
    if (s["kind"].is_string()) r.kind = s["kind"].get<std::string>();
    list.push_back(std::move(r));
  }
  return list;
}

Result<std::vector<SimCall>> SimHarness::calls() {
  auto j = control("GET", "calls", Json());
  if (!j.ok()) return j.error();
  std::vector<SimCall> list;
  for (const Json& c : (*j)["calls"]) {
    SimCall call{c["kind"], {}};
    // Fields arrive as pairs in an array, so their order and repeated names survive for
    // SimCall::field().
    for (const Json& f : c["fields"]) call.fields.emplace_back(f[0], f[1]);
    list.push_back(std::move(call));
  }
  return list;
}

Error SimHarness::setInstance(const Json& instance) {
  return controlOk("POST", "instance", instance);
}

Error SimHarness::setBundles(const Json& bundles) { return controlOk("POST", "bundles", bundles); }

Error SimHarness::setMetadata(const Json& answers) {
  return controlOk("POST", "metadata", answers);
}

// Takes a snapshot of what the simulator has recorded so far. A test that waits for a frame or
// reply has to call this again each time it looks.
Result<SimRouter> SimHarness::router() {
  auto j = control("GET", "router", Json());
  if (!j.ok()) return j.error();
  SimRouter r;
  for (const Json& c : (*j)["connections"]) {
    r.connections.push_back(
        {c["id"], c["open"], c["close_reason"], c["pings"], headersFrom(c["handshake"])});
  }
  for (const Json& f : (*j)["frames"])
    r.frames.push_back({f["seq"], f["conn"], f["kind"], f["text"]});
  for (const Json& a : (*j)["acks"]) r.acks.push_back(a.get<std::string>());
  for (const Json& e : (*j)["replies"]) r.replies.push_back(e);
  return r;
}

Result<uint64_t> SimHarness::pushRouterMessage(const std::string& text) {
  // The text goes out unchanged as the request body, so a test can push a message that is not
  // valid JSON. control() would serialize it as a quoted string instead.
  auto r = call("POST", "/_sim/router/push", text, {{"Content-Type", "text/plain"}}, false);
  if (!r.ok()) return r.error();
  if (r->status != 200) return replyError("router push", *r);
  auto j = parseJson(r->body);
  if (!j.ok()) return j.error();
  return (*j)["connection"].get<uint64_t>();
}

Result<std::string> SimHarness::sendRouterRequest(const std::string& path, const Json& data,
                                                  const std::string& type) {
  auto j = control("POST", "router/request", {{"path", path}, {"data", data}, {"type", type}});
  if (!j.ok()) return j.error();
  // SimRouter::replyTextTo() takes this uuid to find the reply to the request.
  return (*j)["uuid"].get<std::string>();
}

Result<std::vector<SimStatsEvent>> SimHarness::routerStats() {
  auto j = control("GET", "router/stats", Json());
  if (!j.ok()) return j.error();
  std::vector<SimStatsEvent> out;
  for (const Json& e : (*j)["stats"]) {
    SimStatsEvent s;
    s.seq = e["seq"];
    // A sender that is not a string, such as null, becomes "".
    s.from = e["from"].is_string() ? e["from"].get<std::string>() : "";
    s.record = e["record"];
    for (const Json& p : e["problems"]) s.problems.push_back(p.get<std::string>());
    out.push_back(std::move(s));
  }
  return out;
}

Error SimHarness::dropRouter() { return controlOk("POST", "router/drop", Json::object()); }

Result<Json> SimHarness::dropAllRouters() {
  return control("POST", "router/drop_all", Json::object());
}

Result<Json> SimHarness::refuseRouterFor(double seconds) {
  return control("POST", "router/refuse", Json{{"seconds", seconds}});
}

Result<Json> SimHarness::counts() { return control("GET", "counts", Json()); }

Error SimHarness::closeRouter(int code, const std::string& reason) {
  return controlOk("POST", "router/close", {{"code", code}, {"reason", reason}});
}

Error SimHarness::answerPings(bool answer) {
  return controlOk("POST", "router/pings", {{"answer", answer}});
}

// Built on setFault(), so a times of 0 or less sends no limit. The fault's id is dropped, which
// leaves clearFaults() as the way to remove it from here.
Error SimHarness::refuseRouter(int status, const std::string& body, int times) {
  SimFault f;
  f.path = "/router/connect";
  f.status = status;
  f.body = body;
  f.times = times;
  auto id = setFault(f);
  return id.ok() ? Error() : id.error();
}

Error SimHarness::reset() { return controlOk("POST", "reset", Json::object()); }

std::string routerMessage(const std::string& uuid, const std::string& type, const std::string& path,
                          const Json& data, int64_t expiresAt,
                          const std::vector<std::string>& tries) {
  // The ordered type writes the keys in the order they are assigned below, so the envelope's
  // layout is fixed.
  OrderedJson m;
  m["uuid"] = uuid;
  m["from"] = "pallix-sim";
  m["version"] = 24;
  m["type"] = type;
  m["path"] = path;
  // Json and OrderedJson are different types; going through text converts nested values as well.
  m["data"] = OrderedJson::parse(data.dump());
  m["reply_to"] = "";
  m["expires_at"] = expiresAt;
  // No tries are written as null, not as an empty array: {} gives "tries":null and {"a"} gives
  // "tries":["a"].
  m["tries"] = tries.empty() ? OrderedJson() : OrderedJson(tries);
  return m.dump();
}

// Derives the id from the credentials alone, so the same pair always gives the same id. For client
// "c" and secret "s" it hashes "c*s" and returns "px-instance-", 40 lowercase hex digits and "-c".
std::string simAgentId(const std::string& clientId, const std::string& clientSecret) {
  std::string data = clientId + "*" + clientSecret;
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
  static const char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned char c : digest) {
    // Two digits per byte, so a leading zero is kept: 0x0a gives "0a".
    hex += kHex[c >> 4];
    hex += kHex[c & 15];
  }
  return "px-instance-" + hex + "-" + clientId;
}

}  // namespace wdl::e2e
