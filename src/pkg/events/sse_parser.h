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

  // A line, and the data of an event, may hold at most this many bytes: a
  // stream that never ends its line must not take all memory, while a large
  // genuine event (64 MiB) still passes.
  static constexpr std::size_t kMaxEventBytes = 72u * 1024 * 1024;

  explicit SSEParser(std::size_t max_event_bytes = kMaxEventBytes) : max_(max_event_bytes) {}

  // Lines may end in LF, CRLF or CR, also split across chunks; a byte-order
  // mark at the very start is skipped; a blank line dispatches the event.
  // False once a line or an event has outgrown the limit: the stream is then
  // unusable and everything fed after it is refused until Reset.
  bool Feed(std::string_view chunk, const Handler& handler);

  // The stream has ended: whatever was not closed by a blank line is dropped.
  void Reset();

 private:
  bool FeedLines(std::string_view chunk, const Handler& handler);
  // Drops the buffers and refuses the rest of the stream; false.
  bool Overflow();
  // Appends to the open line without letting its buffer grow past the limit.
  bool Append(std::string_view part);
  // Takes the line's content (it may be moved into the event).
  bool Line(std::string& line, const Handler& handler);

  std::size_t max_;
  bool over_ = false;
  std::string held_;  // the first bytes, while they may still be a byte-order mark
  std::string line_;
  bool start_ = true;
  bool after_cr_ = false;
  SSEEvent event_;
  bool has_data_ = false;
  bool has_fields_ = false;
  std::string last_id_;
};

}  // namespace cindral::events
