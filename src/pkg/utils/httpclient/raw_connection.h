// A byte stream to the host of an http or https address, opened the way every
// other call of the program is: the proxy that the process's proxy variables
// name for the address (through a CONNECT tunnel, NO_PROXY honoured), TLS for
// https with the same certificate checks and test CA file. For protocols that
// take the connection over after a handshake of their own.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "pkg/errs/error.h"

namespace cindral::httpclient {

class RawConnection {
 public:
  // Lets a caller stop a dial from another thread.
  struct Hooks {
    std::function<void(int fd)> opened;   // every socket the dial makes, as it is made
    std::function<void(int fd)> closing;  // before that socket is closed
    std::function<bool()> cancelled;      // asked while connecting; true ends the dial
  };

  // What one read or write did.
  struct IO {
    std::size_t n = 0;   // bytes moved
    bool again = false;  // nothing could move now: wait on Socket()
    bool end = false;    // the peer closed the stream (reads)
    errs::error err;
  };

  // Connects (and, for https, completes TLS) within limit. use_proxy false
  // ignores the proxy variables. Errors name shown (url when empty) without
  // user information.
  static errs::Result<std::unique_ptr<RawConnection>> Dial(const std::string& url, std::chrono::milliseconds limit,
                                                           bool use_proxy, Hooks hooks = {},
                                                           const std::string& shown = "");
  ~RawConnection();
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  // The socket under the stream, for poll.
  int Socket() const;
  // Never waits. Data may be buffered above the socket (TLS): read until again.
  IO Read(char* buf, std::size_t size);
  IO Write(std::string_view data);

  struct Impl;

 private:
  explicit RawConnection(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Every "scheme://user:password@" in text with the user information dropped.
std::string RedactURLsIn(std::string_view text);

}  // namespace cindral::httpclient
