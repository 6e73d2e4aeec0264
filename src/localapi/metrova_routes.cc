#include "localapi/metrova_routes.h"

#include "base/io.h"
#include "base/strings.h"
#include "localapi/form_values.h"

namespace wdl::localapi {

namespace {

using monitoring::MetrovaControl;
using monitoring::Reply;

constexpr size_t kMaxBody = 1048576;

void answer(net::ResponseWriter& w, const Reply& r) { reply(w, r.status, r.body); }

// "?hostname=" gives an empty text, while a query without the name gives nothing. Of repeated
// names the first counts.
std::optional<std::string> firstQueryValue(const net::ServerRequest& r, const std::string& name) {
  FormValues q = parseQuery(r.rawQuery);
  auto it = q.find(name);
  if (it == q.end() || it->second.empty()) return std::nullopt;
  return it->second.front();
}

bool isFormBody(const net::ServerRequest& r) {
  std::string type = r.headers.get("Content-Type");
  type = type.substr(0, type.find(';'));
  while (!type.empty() && type.back() == ' ') type.pop_back();
  return equalFoldAscii(type, "application/x-www-form-urlencoded");
}

// The values of `name` from a form body, then from the query, in order.
std::vector<std::string> allValues(const FormValues& body, const FormValues& query,
                                   const std::string& name) {
  std::vector<std::string> out;
  // The order of the two sources matters: a caller that takes the front element gets the body's
  // value first. Body "executable=a" with query "executable=b" gives a, then b.
  for (const FormValues* f : {&body, &query}) {
    if (auto it = f->find(name); it != f->end()) {
      out.insert(out.end(), it->second.begin(), it->second.end());
    }
  }
  return out;
}

void handlePutMetrovaExecName(MetrovaControl& c, const std::string& name, net::ResponseWriter& w,
                              net::ServerRequest& r) {
  FormValues body;
  // The body can be consumed only once, so it is parsed here a single time and both "executable"
  // and "arguments[]" are taken from the result. A body of another type is left unread, and the
  // query alone counts.
  if (isFormBody(r) && r.body) body = parseQuery(ReadLimited(*r.body, kMaxBody).bytes);
  const FormValues query = parseQuery(r.rawQuery);
  std::vector<std::string> executable = allValues(body, query, "executable");
  // Stays without a value when neither source names an executable. Further executables after the
  // first are ignored, whereas the arguments are passed on complete and in order.
  std::optional<std::string> first;
  if (!executable.empty()) first = executable.front();
  answer(w, c.putExecName(name, first, allValues(body, query, "arguments[]")));
}

void handlePostMetrovaCollectd(MetrovaControl& c, net::ResponseWriter& w,
                               net::ServerRequest& r) {
  // The body goes on undecoded, together with the request target and content type; a request
  // without a body passes an empty text.
  std::string body = r.body ? ReadLimited(*r.body, kMaxBody).bytes : "";
  answer(w, c.postCollectd(r.target, r.headers.get("Content-Type"), body));
}

}  // namespace

void addMetrovaRoutes(Router& router, MetrovaControl& control) {
  MetrovaControl* c = &control;
  router.add("/wdl/metrova/hostname", {"GET"},
             [c](const RouteParams&, net::ResponseWriter& w, net::ServerRequest&) {
               answer(w, c->getHostname());  // handleGetMetrovaHostname
             });
  router.add("/wdl/metrova/hostname", {"PUT"},
             [c](const RouteParams&, net::ResponseWriter& w, net::ServerRequest& r) {
               // Taken from the query only; a form body is not looked at here.
               answer(w, c->putHostname(firstQueryValue(r, "hostname")));
             });
  router.add("/wdl/metrova/control", {"GET"},
             [c](const RouteParams&, net::ResponseWriter& w, net::ServerRequest&) {
               answer(w, c->getControl());
             });
  router.add("/wdl/metrova/control", {"PUT"},
             [c](const RouteParams&, net::ResponseWriter& w, net::ServerRequest& r) {
               // The two parameters are independent: "?metrova_id=x" passes a value for the first
               // and nothing for the second.
               answer(w, c->putControl(firstQueryValue(r, "metrova_id"),
                                       firstQueryValue(r, "enable_monitoring")));
             });
  // Both paths share one handler, which passes the request target along, so the control can still
  // tell which of them was used.
  for (const char* path : {"/wdl/metrova/collectdv5", "/wdl/metrova/collectdv4"}) {
    router.add(path, {"POST"},
               [c](const RouteParams&, net::ResponseWriter& w, net::ServerRequest& r) {
                 handlePostMetrovaCollectd(*c, w, r);
               });
  }
  router.add("/wdl/metrova/exec", {"GET"},
             [c](const RouteParams&, net::ResponseWriter& w, net::ServerRequest&) {
               answer(w, c->getExec());
             });
  router.add("/wdl/metrova/exec/:name", {"GET"},
             [c](const RouteParams& p, net::ResponseWriter& w, net::ServerRequest&) {
               // The key has to match the ":name" placeholder in the path above; renaming one
               // means renaming the other.
               answer(w, c->getExecName(p.at("name")));
             });
  router.add("/wdl/metrova/exec/:name", {"PUT"},
             [c](const RouteParams& p, net::ResponseWriter& w, net::ServerRequest& r) {
               handlePutMetrovaExecName(*c, p.at("name"), w, r);
             });
  router.add("/wdl/metrova/exec/:name", {"DELETE"},
             [c](const RouteParams& p, net::ResponseWriter& w, net::ServerRequest&) {
               answer(w, c->deleteExecName(p.at("name")));
             });
}

}  // namespace wdl::localapi
