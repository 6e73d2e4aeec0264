/*
 * Serves the read, set and clear requests for the debug cookbook directory, which act on one
 * DebugCookbookPath held by pointer. A PUT value passes from the form or query through
 * cleanAbsolutePath before it is stored, so these routes leave behind either an absolute,
 * normalized path or, after a DELETE, the empty text. A refused PUT leaves the stored path
 * unchanged.
 */
#include "localapi/debug_cookbook_routes.h"

#include <filesystem>

#include "base/log.h"
#include "localapi/form_values.h"

namespace wdl::localapi {

namespace {

void handleGetDebugCookbook(const exec::DebugCookbookPath& path, net::ResponseWriter& w) {
  reply(w, 200, path.get());
}

void handlePutDebugCookbook(exec::DebugCookbookPath& path, net::ResponseWriter& w,
                            net::ServerRequest& r) {
  // A missing path and an empty one both become "" and get the same 400.
  std::string given = formValue(r, "path").value_or("");
  if (given.empty()) {
    logLine("  Path parameter missing");
    return reply(w, 400, "path= missing");
  }
  std::string cleaned = cleanAbsolutePath(given);
  if (cleaned.empty()) {
    logLine("  Path parameter is not absolute");
    return reply(w, 400, "path must be absolute");
  }
  path.set(std::move(cleaned));
  reply(w, 200);
}

void handleDeleteDebugCookbook(exec::DebugCookbookPath& path, net::ResponseWriter& w) {
  path.set("");
  reply(w, 204);
}

}  // namespace

std::string cleanAbsolutePath(const std::string& path) {
  std::filesystem::path p(path);
  if (!p.is_absolute()) return "";
  // Works on the text alone: symbolic links are not resolved and the directory need not exist.
  // "/a/b/.." becomes "/a/", and the loop below then drops the separator.
  std::string cleaned = p.lexically_normal().string();
  // A trailing separator names the same directory; the root keeps its own.
  std::string root = p.root_path().string();
  // The root's length is the lower limit: "/a/c/" loses one character, while "/" has size 1, which
  // is not above 1, and stays whole.
  while (cleaned.size() > root.size() && (cleaned.back() == '/' || cleaned.back() == '\\'))
    cleaned.pop_back();
  return cleaned;
}

void addDebugCookbookRoutes(Router& router, exec::DebugCookbookPath& path) {
  exec::DebugCookbookPath* p = &path;
  router.add("/wdl/debug/cookbook", {"GET"},
             [p](const RouteParams&, net::ResponseWriter& w, net::ServerRequest&) {
               handleGetDebugCookbook(*p, w);
             });
  router.add("/wdl/debug/cookbook", {"PUT"},
             [p](const RouteParams&, net::ResponseWriter& w, net::ServerRequest& r) {
               handlePutDebugCookbook(*p, w, r);
             });
  router.add("/wdl/debug/cookbook", {"DELETE"},
             [p](const RouteParams&, net::ResponseWriter& w, net::ServerRequest&) {
               handleDeleteDebugCookbook(*p, w);
             });
}

}  // namespace wdl::localapi
