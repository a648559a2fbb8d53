#include "pkg/events/sse_parser.h"

#include <algorithm>

namespace cindral::events {

bool SSEParser::Append(std::string_view part) {
  if (part.empty()) return true;
  if (part.size() > max_ - line_.size()) return false;
  const std::size_t need = line_.size() + part.size();
  if (need > line_.capacity()) {
    // Small lines grow by doubling; a long one goes to the limit in one step,
    // so a growing line never holds its old and its new buffer at full size
    // together (memory reserved but not yet written costs nothing).
    constexpr std::size_t kDoublingEnds = 4u * 1024 * 1024;
    const std::size_t grown = line_.capacity() >= kDoublingEnds ? max_ : std::max(need, 2 * line_.capacity());
    line_.reserve(std::min(max_, std::max(need, grown)));
  }
  line_.append(part);
  return true;
}

bool SSEParser::Feed(std::string_view chunk, const Handler& handler) {
  if (over_) return false;
  if (start_) {
    // Hold back until we know whether the stream starts with a byte-order mark.
    static constexpr std::string_view kBom = "\xEF\xBB\xBF";
    while (!chunk.empty() && held_.size() < kBom.size() && chunk.front() == kBom[held_.size()]) {
      held_.push_back(chunk.front());
      chunk.remove_prefix(1);
    }
    if (held_.size() < kBom.size() && chunk.empty()) return true;
    start_ = false;
    const std::string held = std::move(held_);
    held_.clear();
    if (held != kBom && !FeedLines(held, handler)) return false;
  }
  return FeedLines(chunk, handler);
}

bool SSEParser::FeedLines(std::string_view chunk, const Handler& handler) {
  while (!chunk.empty()) {
    if (after_cr_) {
      after_cr_ = false;
      if (chunk.front() == '\n') {  // the LF of a CRLF
        chunk.remove_prefix(1);
        continue;
      }
    }
    const std::size_t end = chunk.find_first_of("\r\n");
    if (!Append(chunk.substr(0, end))) return Overflow();
    if (end == std::string_view::npos) return true;
    after_cr_ = chunk[end] == '\r';
    chunk.remove_prefix(end + 1);
    if (!Line(line_, handler)) return Overflow();
    line_.clear();
  }
  return true;
}

bool SSEParser::Overflow() {
  // Past the limit: the buffers go, and the stream counts as broken.
  over_ = true;
  line_.clear();
  line_.shrink_to_fit();
  event_ = SSEEvent{};
  return false;
}

void SSEParser::Reset() {
  held_.clear();
  line_.clear();
  line_.shrink_to_fit();
  over_ = false;
  start_ = true;
  after_cr_ = false;
  event_ = SSEEvent{};
  has_data_ = has_fields_ = false;
}

bool SSEParser::Line(std::string& line, const Handler& handler) {
  if (line.empty()) {
    if (has_fields_) {
      event_.ID = last_id_;
      handler(event_);
    }
    event_ = SSEEvent{};
    has_data_ = has_fields_ = false;
    return true;
  }
  if (line.front() == ':') return true;  // comment, often a keep-alive
  std::string_view text = line;
  std::string_view field = text, value;
  if (auto colon = text.find(':'); colon != std::string_view::npos) {
    field = text.substr(0, colon);
    value = text.substr(colon + 1);
    if (value.starts_with(' ')) value.remove_prefix(1);
  }
  if (field == "event") {
    event_.Event = value;
  } else if (field == "data") {
    if (has_data_) {
      if (value.size() + 1 > max_ - event_.Data.size()) return false;
      event_.Data.push_back('\n');
      event_.Data.append(value);
    } else {
      // The first data line becomes the event's data without a copy: a large
      // event is held once, not twice.
      line.erase(0, line.size() - value.size());
      event_.Data.swap(line);
    }
    has_data_ = true;
  } else if (field == "id") {
    if (value.find('\0') != std::string_view::npos) return true;
    last_id_ = value;
  } else if (field == "retry") {
    if (value.empty() || value.size() > 18 || value.find_first_not_of("0123456789") != std::string_view::npos) {
      return true;
    }
    event_.Retry = std::stoll(std::string(value));
  } else {
    return true;  // unknown fields are ignored
  }
  has_fields_ = true;
  return true;
}

}  // namespace cindral::events
