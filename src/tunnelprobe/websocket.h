// The WebSocket dial of the probe: an upgrade handshake over a connection
// that the program's HTTP settings open (proxy, TLS, certificate checks),
// after which the stream carries SSH directly. The stream is handed on as a
// plain socket: a relay task copies between the connection and one end of a
// socket pair, whose other end the SSH client takes.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "pkg/errs/error.h"

namespace cindral::tunnelprobe {

class SocketStopper;

// The magic suffix of the accept value (RFC 6455).
inline constexpr const char* kWebSocketGUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
// The "Sec-WebSocket-Accept" value that answers key.
std::string WebSocketAccept(const std::string& key);

class WebSocketConn {
 public:
  virtual ~WebSocketConn() = default;
  // The socket that carries the stream after the upgrade; owned by the connection.
  virtual int Socket() const = 0;
};

// Dials a "ws://" or "wss://" address within limit. use_proxy false ignores
// the proxy variables. The stopper, when given, can end the dial and the
// stream from another thread.
errs::Result<std::unique_ptr<WebSocketConn>> DialWebSocket(const std::string& url, std::chrono::milliseconds limit,
                                                           bool use_proxy, SocketStopper* stopper);

}  // namespace cindral::tunnelprobe
