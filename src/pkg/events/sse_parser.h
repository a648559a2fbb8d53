// Incremental reader of a server-sent event stream: feed it the body as it
// arrives, it calls back once per complete event.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace cindral::events {

struct SSEEvent {
  std::string Event;  // the "event" field; empty means "message"
  std::string Data;   // the "data" lines joined by a line feed
  std::string ID;     // the last "id" seen on the stream
  std::optional<std::int64_t> Retry;  // a "retry" field of this event (milliseconds)
};

class SSEParser {
 public:
  using Handler = std::function<void(const SSEEvent&)>;

  // Lines may end in LF, CRLF or CR, also split across chunks; a byte-order
  // mark at the very start is skipped; a blank line dispatches the event.
  void Feed(std::string_view chunk, const Handler& handler);

  // The stream has ended: whatever was not closed by a blank line is dropped.
  void Reset();

 private:
  void Line(std::string_view line, const Handler& handler);

  std::string line_;
  bool start_ = true;
  bool after_cr_ = false;
  SSEEvent event_;
  bool has_data_ = false;
  bool has_fields_ = false;
  std::string last_id_;
};

}  // namespace cindral::events
