// The service's event stream: the bytes fed in chunks whose sizes the first
// byte sets, each event's data decoded as the tracker does.
#include <algorithm>

#include "fuzz/fuzz_target.h"
#include "pkg/events/eventmanager.h"
#include "pkg/events/sse_parser.h"

CINDRAL_FUZZ_TARGET(event_stream) {
  using namespace cindral;
  auto [chunk, text] = fuzzing::Choice(fuzzing::Text(data, size), 64);
  const std::size_t step = chunk + 1;
  // A small limit lets the fuzzer reach the overflow paths.
  events::SSEParser parser(chunk % 2 == 0 ? events::SSEParser::kMaxEventBytes : 256);
  auto handler = [](const events::SSEEvent& e) { (void)events::DecodeMessage(e.Data); };
  for (std::size_t at = 0; at < text.size(); at += step) {
    if (!parser.Feed(text.substr(at, std::min(step, text.size() - at)), handler)) break;
  }
  parser.Reset();
  return 0;
}
