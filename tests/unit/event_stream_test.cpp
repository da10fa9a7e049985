/*
 * Tests the server-sent event helpers: startEventStream sets the stream headers and fails with 500
 * when the writer cannot flush, and EventWriter sends each line as one "data:" event followed by a
 * flush.
 */
#include <gtest/gtest.h>

#include "http/event_stream.h"

namespace qv::http {
namespace {

// A recorder that reports no flush support, used to drive the refusal path.
class NoFlushRecorder : public ResponseRecorder {
 public:
  bool canFlush() const override { return false; }
};

TEST(EventStream, OneEventPerLineFlushedAtOnce) {
  ResponseRecorder w;
  ASSERT_TRUE(startEventStream(w));
  EventWriter events(w);
  // streamLog fills the {} placeholder, and the text is not altered as UTF-8.
  streamLog(events, "リモートのデータ {} 件:", 3);
  writeSSELine(events, "");
  EXPECT_EQ(w.body, "data: リモートのデータ 3 件:\n\ndata: \n\n");
  // One flush per event, so a client sees each line as soon as it is written.
  EXPECT_EQ(w.flushes, 2);
  EXPECT_EQ(w.headers.get("Content-Type"), "text/event-stream");
  EXPECT_EQ(w.headers.get("Cache-Control"), "no-cache");
  EXPECT_EQ(w.headers.get("Connection"), "keep-alive");
}

TEST(EventStream, WriterWithoutFlushIsRefusedAtTheStart) {
  NoFlushRecorder w;
  EXPECT_FALSE(startEventStream(w));
  EXPECT_EQ(w.code, 500);
  EXPECT_EQ(w.body, "Streaming unsupported\n");
  EventWriter events(w);
  // After a refused start, writing still succeeds and simply skips the flush.
  EXPECT_TRUE(events.writeLine("x"));  // plain write, no flush and no error
  EXPECT_EQ(w.flushes, 0);
}

}  // namespace
}  // namespace qv::http
