#include "shared/console.h"

#include <cerrno>
#include <cstring>
#include <mutex>
#include <ostream>

namespace cindral::console {
namespace {

struct Live {
  const void* owner = nullptr;
  std::string text;   // draws the line from its start
  std::string clear;  // erases it
  bool shown = false;
};

// Whether the last text written left a line unfinished: a live line drawn
// then would land on it, so it waits for the line's end.
bool g_mid_line = false;  // guarded by Mu()

std::mutex& Mu() {
  static std::mutex mu;
  return mu;
}

// Guarded by Mu().
Live& Slot() {
  static Live live;
  return live;
}

void Put(std::FILE* stream, std::string_view text) {
  if (!text.empty()) std::fwrite(text.data(), 1, text.size(), stream);
}

// Writes text with put under the console lock, the live line cleared before
// and drawn again after when the text ends a line.
template <class PutText>
errs::error Around(std::string_view text, PutText put) {
  std::lock_guard lock(Mu());
  Live& live = Slot();
  if (live.owner && live.shown) {
    Put(stdout, live.clear);
    std::fflush(stdout);
    live.shown = false;
  }
  errs::error failure = put();
  if (!text.empty()) g_mid_line = text.back() != '\n';
  // Drawn again only at the start of a line.
  if (live.owner && !g_mid_line) {
    Put(stdout, live.text);
    std::fflush(stdout);
    live.shown = true;
  }
  return failure;
}

}  // namespace

errs::error Write(std::FILE* stream, std::string_view text) {
  return Around(text, [&]() -> errs::error {
    errs::error failure;
    if (!text.empty() && std::fwrite(text.data(), 1, text.size(), stream) != text.size()) {
      failure = errs::New(std::strerror(errno));
    }
    if (std::fflush(stream) != 0 && !failure) failure = errs::New(std::strerror(errno));
    return failure;
  });
}

errs::error Write(std::ostream& stream, std::string_view text) {
  return Around(text, [&]() -> errs::error {
    stream.write(text.data(), static_cast<std::streamsize>(text.size()));
    stream.flush();
    if (!stream) return errs::New("the console stream refused the text");
    return nullptr;
  });
}

void DrawLive(const void* owner, const std::string& text, const std::string& clear) {
  std::lock_guard lock(Mu());
  Live& live = Slot();
  // Another owner's line still on screen goes first: the new one pads only
  // over its own width and would leave the old one's tail behind.
  if (live.owner != owner && live.shown) {
    Put(stdout, live.clear);
    live.shown = false;
  }
  live.owner = owner;
  live.text = text;
  live.clear = clear;
  if (g_mid_line) return;  // drawn once the line is finished
  live.shown = true;
  Put(stdout, text);
  std::fflush(stdout);
}

void EndLive(const void* owner, std::string_view final_text) {
  std::lock_guard lock(Mu());
  Live& live = Slot();
  if (live.owner == owner) {
    if (live.shown) Put(stdout, live.clear);
    live = Live{};
  }
  Put(stdout, final_text);
  std::fflush(stdout);
  if (!final_text.empty()) g_mid_line = final_text.back() != '\n';
}

}  // namespace cindral::console
