#include "remote/stream_command.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "http/server.h"

namespace qv::remote {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

Command sh(std::string script) { return makeCommand("sh", {"-c", std::move(script)}); }

class NoFlushRecorder : public http::ResponseRecorder {
 public:
  bool canFlush() const override { return false; }
};

// A browser that has gone away after the first event.
class GoneAfterFirstWrite : public http::ResponseRecorder {
 public:
  bool write(std::string_view data) override {
    ++writes;
    if (writes > 1) return false;
    return ResponseRecorder::write(data);
  }
  int writes = 0;
};

TEST(StreamCommand, EventsOfAProcess) {
  struct Case {
    std::string name;
    std::string script;
    std::string body;
    std::string error;
  };
  std::vector<Case> cases = {
      {"silent success", "exit 0", "", ""},
      {"crlf and last line without lf", "printf 'a\\r\\nb'", "data: a\n\ndata: b\n\n", ""},
      {"standard error alone", "echo oops >&2; echo again >&2", "data: oops\n\ndata: again\n\n",
       ""},
      {"empty line", "echo; echo x", "data: \n\ndata: x\n\n", ""},
      {"three lines then status 2", "echo 1; echo 2; echo 3; exit 2",
       "data: 1\n\ndata: 2\n\ndata: 3\n\n", "exit status 2"},
  };
  for (const auto& c : cases) {
    http::ResponseRecorder w;
    http::EventWriter events(w);
    Status status = streamCommand(events, sh(c.script));
    EXPECT_EQ(w.body, c.body) << c.name;
    EXPECT_EQ(status ? "" : status.error().message(), c.error) << c.name;
    EXPECT_EQ(w.flushes, static_cast<int>(std::count(c.body.begin(), c.body.end(), '\n') / 2))
        << c.name;
  }
}

TEST(StreamCommand, StartFailureWritesNothing) {
  http::ResponseRecorder w;
  http::EventWriter events(w);
  Status status = streamCommand(events, makeCommand("qv-no-such-program-here"));
  ASSERT_FALSE(status);
  EXPECT_TRUE(status.error().is(kStartFailed));
  EXPECT_EQ(w.body, "");
  EXPECT_EQ(w.code, 0);
}

TEST(StreamCommand, WriterWithoutFlushGetsTheSameBytes) {
  NoFlushRecorder w;
  http::EventWriter events(w);
  EXPECT_TRUE(streamCommand(events, sh("echo a; echo b >&2")));
  EXPECT_THAT(w.body, HasSubstr("data: a\n\n"));
  EXPECT_THAT(w.body, HasSubstr("data: b\n\n"));
  EXPECT_EQ(w.flushes, 0);
}

TEST(StreamCommand, UnboundProcessRunsToItsEndWhenTheBrowserLeaves) {
  GoneAfterFirstWrite w;
  http::EventWriter events(w);
  // Far more output than a pipe holds: it must still be drained for the process to finish.
  Status status = streamCommand(events, sh("i=0; while [ $i -lt 20000 ]; do echo line $i; "
                                           "i=$((i+1)); done; exit 4"));
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().message(), "exit status 4");
  EXPECT_EQ(w.body, "data: line 0\n\n");
  EXPECT_EQ(w.writes, 20000);
}

int connectTo(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Through the real server: closing the connection ends the request's context, which kills the
// command bound to it, and the handler returns.
TEST(StreamCommand, BrowserLeavingKillsACommandBoundToTheRequest) {
  std::promise<Status> result;
  http::Server server([&](http::Request& req, http::ResponseWriter& w) {
    if (!http::startEventStream(w)) return;
    http::EventWriter events(w);
    Command cmd = sh("echo started; exec sleep 600");
    cmd.context = req.context;
    result.set_value(streamCommand(events, cmd));
  });
  ASSERT_TRUE(server.listen("127.0.0.1", "0"));
  std::thread serving([&] { (void)server.serve(); });

  int fd = connectTo(server.boundPort());
  ASSERT_GE(fd, 0);
  std::string request = "GET /stream HTTP/1.1\r\nHost: x\r\n\r\n";
  ASSERT_EQ(::send(fd, request.data(), request.size(), 0), static_cast<ssize_t>(request.size()));
  std::string received;
  char buf[4096];
  while (received.find("data: started\n\n") == std::string::npos) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    ASSERT_GT(n, 0) << received;
    received.append(buf, static_cast<std::size_t>(n));
  }
  EXPECT_THAT(received, HasSubstr("Content-Type: text/event-stream"));
  ::close(fd);

  auto done = result.get_future();
  // A guard against a hang, not a timing requirement.
  ASSERT_EQ(done.wait_for(60s), std::future_status::ready);
  Status status = done.get();
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().message(), "signal: killed");
  EXPECT_TRUE(status.error().is(kCanceled));

  (void)server.shutdown(10s);
  serving.join();
}

}  // namespace
}  // namespace qv::remote
