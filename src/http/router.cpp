/*
 * Holds the route table and dispatches to it. serve first canonicalises the path by redirecting
 * unclean paths, and slashless directory paths, with a 301. It then asks match for an exact
 * pattern or the longest directory prefix. Requests that match nothing get a plain-text 404.
 */
#include "http/router.h"

#include <cstdlib>

#include "core/log.h"
#include "http/reply.h"
#include "http/url.h"

namespace qv::http {

void notFound(ResponseWriter& w) { writeError(w, 404, "404 page not found"); }

void Router::handle(const std::string& pattern, Handler handler) {
  if (pattern.empty() || pattern.front() != '/' || routes_.contains(pattern)) {
    logFatal("invalid or duplicate route pattern " + pattern);
  }
  routes_.emplace(pattern, std::move(handler));
}

const Handler* Router::match(const std::string& path) const {
  if (auto it = routes_.find(path); it != routes_.end()) return &it->second;
  // Walk up the path: the first registered "dir/" prefix is the longest match.
  std::string prefix = path;
  while (!prefix.empty()) {
    // For a prefix ending in '/', the search starts before that slash so the same prefix is not
    // tried again. For example, /a/b/c tries /a/b/, then /a/, then /.
    std::size_t slash =
        prefix.back() == '/' ? prefix.rfind('/', prefix.size() - 2) : prefix.rfind('/');
    if (slash == std::string::npos) break;
    prefix.resize(slash + 1);
    if (auto it = routes_.find(prefix); it != routes_.end()) return &it->second;
    if (slash == 0) break;
  }
  return nullptr;
}

void Router::serve(Request& req, ResponseWriter& w) const {
  // A path without a leading slash is treated as rooted for matching.
  std::string path = req.path.empty() || req.path.front() != '/' ? "/" + req.path : req.path;
  if (req.method != "CONNECT") {
    std::string clean = cleanPath(path);
    // Compared against req.path rather than path, so a path lacking its leading slash is
    // redirected too. CONNECT requests skip both redirects.
    if (clean != req.path) {
      std::string location = pathEscape(clean);
      if (!req.rawQuery.empty()) location += "?" + req.rawQuery;
      redirect(req, w, location, 301);
      return;
    }
    // With only /docs/ registered, /docs?x=1 gets a 301 to /docs/?x=1. If /docs is registered too,
    // it is served directly.
    if (!path.ends_with('/') && routes_.contains(path + "/") && !routes_.contains(path)) {
      std::string location = pathEscape(path + "/");
      if (!req.rawQuery.empty()) location += "?" + req.rawQuery;
      redirect(req, w, location, 301);
      return;
    }
  }
  if (const Handler* h = match(path)) {
    (*h)(req, w);
    return;
  }
  notFound(w);
}

}  // namespace qv::http
