#include "pkg/events/sse_parser.h"

namespace cindral::events {

void SSEParser::Feed(std::string_view chunk, const Handler& handler) {
  if (start_) {
    // Hold back until we know whether the stream starts with a byte-order mark.
    static constexpr std::string_view kBom = "\xEF\xBB\xBF";
    line_.append(chunk);
    if (line_.size() < kBom.size() && kBom.starts_with(line_)) return;
    start_ = false;
    std::string pending = std::move(line_);
    line_.clear();
    std::string_view rest = pending;
    if (rest.starts_with(kBom)) rest.remove_prefix(kBom.size());
    Feed(rest, handler);
    return;
  }
  for (char c : chunk) {
    if (after_cr_) {
      after_cr_ = false;
      if (c == '\n') continue;  // the LF of a CRLF
    }
    if (c == '\r' || c == '\n') {
      after_cr_ = c == '\r';
      Line(line_, handler);
      line_.clear();
    } else {
      line_.push_back(c);
    }
  }
}

void SSEParser::Reset() {
  line_.clear();
  start_ = true;
  after_cr_ = false;
  event_ = SSEEvent{};
  has_data_ = has_fields_ = false;
}

void SSEParser::Line(std::string_view line, const Handler& handler) {
  if (line.empty()) {
    if (has_fields_) {
      event_.ID = last_id_;
      handler(event_);
    }
    event_ = SSEEvent{};
    has_data_ = has_fields_ = false;
    return;
  }
  if (line.front() == ':') return;  // comment, often a keep-alive
  std::string_view field = line, value;
  if (auto colon = line.find(':'); colon != std::string_view::npos) {
    field = line.substr(0, colon);
    value = line.substr(colon + 1);
    if (value.starts_with(' ')) value.remove_prefix(1);
  }
  if (field == "event") {
    event_.Event = value;
  } else if (field == "data") {
    if (has_data_) event_.Data.push_back('\n');
    event_.Data.append(value);
    has_data_ = true;
  } else if (field == "id") {
    if (value.find('\0') != std::string_view::npos) return;
    last_id_ = value;
  } else if (field == "retry") {
    if (value.empty() || value.size() > 18 || value.find_first_not_of("0123456789") != std::string_view::npos) return;
    event_.Retry = std::stoll(std::string(value));
  } else {
    return;  // unknown fields are ignored
  }
  has_fields_ = true;
}

}  // namespace cindral::events
