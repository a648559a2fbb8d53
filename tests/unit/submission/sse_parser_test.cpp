/*
 * Tests SSEParser, which takes server-sent-event text in chunks and calls a handler for each
 * complete event. Each case is parsed whole and again one byte per chunk, so line ends, the
 * byte-order mark and field values that cross chunk borders must give the same events. Other tests
 * cover Reset dropping a half-read event and the size limit: a line or event over it makes Feed
 * return false for the rest of the stream until Reset.
 */
#include <gtest/gtest.h>

#include <vector>

#include "pkg/events/sse_parser.h"

namespace cindral::events {
namespace {

struct Got {
  std::string event, data, id;
  // -1 marks an event without a retry field.
  std::int64_t retry = -1;
  bool operator==(const Got&) const = default;
};

// Lets gtest print events when a comparison fails.
std::ostream& operator<<(std::ostream& os, const Got& g) {
  return os << "{" << g.event << "|" << g.data << "|" << g.id << "|" << g.retry << "}";
}

// Feeds the chunks and collects the events.
std::vector<Got> Parse(const std::vector<std::string>& chunks) {
  SSEParser p;
  std::vector<Got> out;
  // Retry is flattened to -1 when absent so whole events compare with ==.
  for (const auto& c : chunks)
    p.Feed(c, [&](const SSEEvent& e) { out.push_back({e.Event, e.Data, e.ID, e.Retry.value_or(-1)}); });
  return out;
}

// Splits text into one-byte chunks.
std::vector<std::string> Bytes(const std::string& s) {
  std::vector<std::string> out;
  for (char c : s) out.emplace_back(1, c);
  return out;
}

TEST(SSEParser, Cases) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<Got> want;
  };
  // The rows cover multi-line data joined with "\n", any line-end style, comments, a dropped final
  // event, a leading byte-order mark, an id that persists across events, a name-only event, an
  // invalid retry, and the stripping of only one leading space.
  const std::vector<Case> cases = {
      {"multi-line data", "event: JOB_UPDATED\ndata: {\"a\":1,\ndata:\"b\":2}\n\n",
       {{"JOB_UPDATED", "{\"a\":1,\n\"b\":2}", "", -1}}},
      {"CRLF", "event: x\r\ndata: 1\r\n\r\nevent: y\r\ndata: 2\r\n\r\n", {{"x", "1", "", -1}, {"y", "2", "", -1}}},
      {"CR alone", "event: x\rdata: 1\r\r", {{"x", "1", "", -1}}},
      {"comments are skipped", ": keep-alive\n\n:ping\nevent: x\n: between\ndata: 1\n\n", {{"x", "1", "", -1}}},
      {"final event without a blank line is dropped", "event: a\ndata: 1\n\nevent: b\ndata: 2\n",
       {{"a", "1", "", -1}}},
      {"byte-order mark", "\xEF\xBB\xBF" "event: a\ndata: 1\n\n", {{"a", "1", "", -1}}},
      {"id persists, retry and odd fields", "id: 7\nretry: 1500\nfoo: bar\ndata\n\ndata:x\n\n",
       {{"", "", "7", 1500}, {"", "x", "7", -1}}},
      {"an event with a name only is delivered", "event: connection\n\n", {{"connection", "", "", -1}}},
      {"bad retry is ignored", "retry: 1s\ndata: 1\n\n", {{"", "1", "", -1}}},
      {"value keeps all but one leading blank", "data:  two\n\n", {{"", " two", "", -1}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Parse({c.text}), c.want) << c.name;
    // Split at every byte, so line ends and the mark cross chunk borders.
    EXPECT_EQ(Parse(Bytes(c.text)), c.want) << c.name << " (byte by byte)";
  }
}

TEST(SSEParser, ResetDropsThePartialEvent) {
  SSEParser p;
  std::vector<std::string> data;
  auto h = [&](const SSEEvent& e) { data.push_back(e.Data); };
  // The unterminated line is buffered until Reset discards it; after Reset a leading byte-order
  // mark is skipped again.
  p.Feed("data: cut", h);
  p.Reset();
  p.Feed("\xEF\xBB\xBF" "data: whole\n\n", h);
  EXPECT_EQ(data, std::vector<std::string>{"whole"});
}

// A line or an event past the limit makes the stream unusable: the parser
// refuses it (and all that follows) instead of growing without end. Right at
// the limit everything passes.
TEST(SSEParser, LinesAndEventsAreCappedAtTheLimit) {
  struct Case {
    const char* name;
    std::vector<std::string> chunks;
    bool fed;               // what the last Feed says
    std::vector<Got> want;  // events seen before the refusal
  };
  const std::string ten(10, 'x');  // "data: " plus these 10 bytes is a 16-byte line
  const std::vector<Case> cases = {
      {"a line of exactly the limit", {"data: " + ten + "\n\n"}, true, {{"", ten, "", -1}}},
      {"one byte more", {"data: " + ten + "x\n\n"}, false, {}},
      {"a line without end, in pieces", {"data: ", ten, "x", "xxxx"}, false, {}},
      {"data lines that add up past the limit", {"data: 12345678\ndata: 12345678\n\n"}, false, {}},
      {"events before the refusal are delivered", {"data: a\n\n", "event: b\ndata: " + std::string(20, 'y')},
       false, {{"", "a", "", -1}}},
      {"nothing is taken after the refusal", {"data: " + std::string(17, 'z'), "\n\ndata: a\n\n"}, false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A limit of 16 bytes.
    SSEParser p(16);
    std::vector<Got> out;
    bool fed = true;
    for (const auto& chunk : c.chunks)
      fed = p.Feed(chunk, [&](const SSEEvent& e) { out.push_back({e.Event, e.Data, e.ID, e.Retry.value_or(-1)}); });
    EXPECT_EQ(fed, c.fed);
    EXPECT_EQ(out, c.want);
  }
  // A new connection starts afresh.
  SSEParser p(16);
  // The refusal lasts until Reset; after it the same parser accepts normal input.
  EXPECT_FALSE(p.Feed("data: " + std::string(40, 'q'), [](const SSEEvent&) {}));
  p.Reset();
  std::vector<std::string> data;
  EXPECT_TRUE(p.Feed("data: fine\n\n", [&](const SSEEvent& e) { data.push_back(e.Data); }));
  EXPECT_EQ(data, std::vector<std::string>{"fine"});
}

// The default limit lets a genuine 64 MiB event through.
TEST(SSEParser, ALargeGenuineEventPasses) {
  SSEParser p;
  const std::string big(64u * 1024 * 1024, 'a');
  std::size_t got = 0;
  auto h = [&](const SSEEvent& e) { got = e.Data.size(); };
  ASSERT_TRUE(p.Feed("event: STAGE_UPDATED\ndata: ", h));
  // Fed in 1 MiB chunks, 64 in all, each of which must be accepted.
  for (std::size_t at = 0; at < big.size(); at += 1 << 20) {
    ASSERT_TRUE(p.Feed(std::string_view(big).substr(at, 1 << 20), h));
  }
  ASSERT_TRUE(p.Feed("\n\n", h));
  EXPECT_EQ(got, big.size());
}

}  // namespace
}  // namespace cindral::events
