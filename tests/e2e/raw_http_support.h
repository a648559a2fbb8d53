// What tests of the local servers use to talk HTTP byte by byte: a raw
// loopback connection, and memory figures of the server's process.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>

#include "serve_support.h"
#include "support/child_process.h"
#include "support/slow_build.h"
#include "support/sockets.h"

namespace cindral::testing {

// The status of a raw HTTP/1.1 reply (-1: none), and its body (after the head).
inline int ReplyStatus(const std::string& reply) {
  return reply.starts_with("HTTP/1.1 ") && reply.size() >= 12 ? std::stoi(reply.substr(9, 3)) : -1;
}
inline std::string ReplyBody(const std::string& reply) {
  const auto end = reply.find("\r\n\r\n");
  return end == std::string::npos ? std::string() : reply.substr(end + 4);
}

// A loopback connection that sends exactly what a test gives it.
class RawConnection {
 public:
  explicit RawConnection(int port) : fd_(testsupport::ConnectLoopback(port)) {}
  ~RawConnection() {
    if (fd_ >= 0) ::close(fd_);
  }
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  bool Open() const { return fd_ >= 0; }
  int Fd() const { return fd_; }
  // False once the server no longer takes what is sent.
  bool Send(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  // What arrives until the server closes the connection or limit passes.
  std::string ReadAll(std::chrono::milliseconds limit) {
    std::string out;
    const auto end = std::chrono::steady_clock::now() + limit;
    char buf[4096];
    while (std::chrono::steady_clock::now() < end) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) {
        closed_ = true;
        break;
      }
      out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
  }
  // Sends head, then filler up to times over until the server stops taking
  // it, then tail, while reading what comes back as ReadAll does.
  std::string SendReading(std::string_view head, std::string_view filler, int times, std::string_view tail,
                          std::chrono::milliseconds limit) {
    std::string reply;
    std::jthread reader([&] { reply = ReadAll(limit); });
    if (Send(head)) {
      for (int i = 0; i < times && Send(filler); ++i) {
      }
      Send(tail);
    }
    reader.join();
    return reply;
  }
  // Whether ReadAll ended because the server closed (or reset) the connection.
  bool SawClose() const { return closed_; }

 private:
  int fd_ = -1;
  bool closed_ = false;
};

// The peak resident set in bytes that a process of this build may reach
// where a plain build reaches at most plain_kib.
inline long PeakBoundBytes(long plain_kib) {
  return testsupport::MemoryBound(plain_kib,
                                  IdlePeakRSSKiB(CINDRAL_BINARY, std::filesystem::temp_directory_path().string())) *
         1024;
}

}  // namespace cindral::testing
