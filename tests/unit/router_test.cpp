/*
 * Tests the request router, path cleaning, query parsing and command-line options. tableWith
 * registers one handler per pattern, and each handler records the matched pattern in a string the
 * caller owns. Each case serves a request into a ResponseRecorder and compares the status, the
 * handler that ran and the Location header.
 */
#include "http/router.h"

#include <gtest/gtest.h>

#include "app/options.h"
#include "http/url.h"

namespace qv::http {
namespace {

Router tableWith(std::vector<std::string> patterns, std::string& hit) {
  Router r;
  for (auto& p : patterns) {
    // hit is captured by reference, so the string must outlive the router. p is copied, so each
    // handler keeps its own pattern.
    r.handle(p, [&hit, p](Request&, ResponseWriter& w) {
      hit = p;
      w.write("ok");
    });
  }
  return r;
}

TEST(Router, PatternRules) {
  std::string hit;
  Router r = tableWith({"/", "/api/data", "/data/", "/api/data/file", "/api/bits/"}, hit);
  struct Case {
    std::string target;
    int status;
    std::string handler;
    std::string location;
  } cases[] = {
      {"/api/data", 200, "/api/data", ""},
      {"/api/data/file", 200, "/api/data/file", ""},
      {"/api/data/other", 200, "/", ""},
      {"/api/unknown", 200, "/", ""},
      {"/data/s/f.bin", 200, "/data/", ""},
      {"/data/", 200, "/data/", ""},
      {"/data", 301, "", "/data/"},
      {"/api/bits/x/y", 200, "/api/bits/", ""},
      {"/a/../data/x", 301, "", "/data/x"},
      {"//data//x", 301, "", "/data/x"},
      {"/data/./x?q=1", 301, "", "/data/x?q=1"},
      {"/data/%2e%2e/etc", 301, "", "/etc"},
  };
  // A pattern without a trailing slash matches only that exact path, while one with a slash
  // matches its whole subtree. The longest match wins, so "/api/data/other" falls through to "/".
  // "/data" redirects to "/data/" because only the subtree is registered. Paths containing "..",
  // "." or doubled slashes redirect to their cleaned form with the query kept, and "%2e%2e" is
  // decoded first, so it climbs to "/etc".
  for (auto& c : cases) {
    hit.clear();
    Request req = makeRequest("GET", c.target);
    ResponseRecorder w;
    r.serve(req, w);
    EXPECT_EQ(w.code, c.status) << c.target;
    EXPECT_EQ(hit, c.handler) << c.target;
    EXPECT_EQ(w.headers.get("Location"), c.location) << c.target;
  }
}

TEST(Router, NoCatchAllGivesGoStyle404) {
  std::string hit;
  Router r = tableWith({"/api/x"}, hit);
  Request req = makeRequest("GET", "/nothing");
  ResponseRecorder w;
  r.serve(req, w);
  EXPECT_EQ(w.code, 404);
  EXPECT_EQ(w.body, "404 page not found\n");
  EXPECT_EQ(w.headers.get("X-Content-Type-Options"), "nosniff");
}

TEST(CleanPath, Table) {
  struct Case {
    std::string in, want;
  } cases[] = {{"", "/"},          {"/", "/"},        {"/a/b/", "/a/b/"},
               {"/a/./b", "/a/b"}, {"/../..", "/"},   {"/a//b", "/a/b"},
               {"a/b", "/a/b"},    {"/a/b/..", "/a"}, {"/a/b/../", "/a/"}};
  // Empty input becomes "/", ".." never climbs above the root, a trailing slash is kept, and a
  // relative path gains a leading slash.
  for (auto& c : cases) EXPECT_EQ(cleanPath(c.in), c.want) << c.in;
}

TEST(Query, DecodesAndSkipsBrokenPairs) {
  // "%zz" is an invalid escape, so that pair is dropped. "+" becomes a space, a key without '='
  // gets an empty value, and repeated keys keep their order, leaving session, file, flag, session.
  auto q = parseQuery("session=a%20b&file=x+y&bad=%zz&flag&session=second");
  ASSERT_EQ(q.size(), 4u);
  EXPECT_EQ(q[0], (std::pair<std::string, std::string>{"session", "a b"}));
  EXPECT_EQ(q[1].second, "x y");
  EXPECT_EQ(q[2], (std::pair<std::string, std::string>{"flag", ""}));
}

TEST(Options, Table) {
  struct Case {
    std::vector<std::string> args;
    bool exit;
    int status;
    std::string bind;
    bool setPassword;
  } cases[] = {
      {{}, false, 0, "", false},
      {{"--bind", "0.0.0.0"}, false, 0, "0.0.0.0", false},
      {{"-bind=::1"}, false, 0, "::1", false},
      {{"--set-password"}, false, 0, "", true},
      {{"-set-password=false"}, false, 0, "", false},
      {{"--bind"}, true, 2, "", false},
      {{"--unknown"}, true, 2, "", false},
      {{"-set-password=maybe"}, true, 2, "", false},
      {{"-h"}, true, 0, "", false},
      {{"--help"}, true, 0, "", false},
  };
  for (auto& c : cases) {
    // Flags accept one or two dashes and the "=value" form. A missing value, an unknown flag or a
    // bad boolean exits with status 2, and help exits with 0; both print the usage text.
    auto r = app::parseOptions("prog", c.args);
    std::string label = c.args.empty() ? "(none)" : c.args[0];
    EXPECT_EQ(r.exit, c.exit) << label;
    if (c.exit) {
      EXPECT_EQ(r.status, c.status) << label;
      EXPECT_NE(r.output.find("Usage of prog"), std::string::npos) << label;
    } else {
      EXPECT_EQ(r.options.bind, c.bind) << label;
      EXPECT_EQ(r.options.setPassword, c.setPassword) << label;
    }
  }
}

}  // namespace
}  // namespace qv::http
