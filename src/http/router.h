#pragma once

#include <map>
#include <string>

#include "http/handler.h"

namespace qv::http {

// The route table. A pattern matches its path exactly, unless it ends in "/": then it matches
// that path and everything below it. The longest matching pattern wins; unmatched paths get
// "404 page not found" (register "/" to catch them). Unclean paths are redirected to their
// clean form, and a directory pattern asked for without its slash to the slashed path.
class Router {
 public:
  // Registering the same pattern twice is a programming error and aborts.
  void handle(const std::string& pattern, Handler handler);
  void serve(Request& req, ResponseWriter& w) const;

 private:
  const Handler* match(const std::string& path) const;
  std::map<std::string, Handler> routes_;
};

void notFound(ResponseWriter& w);

}  // namespace qv::http
