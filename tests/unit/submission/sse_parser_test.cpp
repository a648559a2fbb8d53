#include <gtest/gtest.h>

#include <vector>

#include "pkg/events/sse_parser.h"

namespace cindral::events {
namespace {

struct Got {
  std::string event, data, id;
  std::int64_t retry = -1;
  bool operator==(const Got&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Got& g) {
  return os << "{" << g.event << "|" << g.data << "|" << g.id << "|" << g.retry << "}";
}

// Feeds the chunks and collects the events.
std::vector<Got> Parse(const std::vector<std::string>& chunks) {
  SSEParser p;
  std::vector<Got> out;
  for (const auto& c : chunks)
    p.Feed(c, [&](const SSEEvent& e) { out.push_back({e.Event, e.Data, e.ID, e.Retry.value_or(-1)}); });
  return out;
}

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
  p.Feed("data: cut", h);
  p.Reset();
  p.Feed("\xEF\xBB\xBF" "data: whole\n\n", h);
  EXPECT_EQ(data, std::vector<std::string>{"whole"});
}

}  // namespace
}  // namespace cindral::events
