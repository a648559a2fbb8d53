// Loopback sockets for tests of servers: a port held as another program would
// hold it, a free port for a server to bind, and plain client connections.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <mutex>
#include <random>
#include <utility>

namespace cindral::testsupport {

inline sockaddr_in Loopback(int port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return addr;
}

// A listener on 127.0.0.1 (a free port when port is 0) without any reuse
// option, while alive.
class HeldPort {
 public:
  explicit HeldPort(int port = 0) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr = Loopback(port);
    socklen_t len = sizeof addr;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 1) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      return;
    }
    port_ = ntohs(addr.sin_port);
  }
  ~HeldPort() {
    if (fd_ >= 0) ::close(fd_);
  }
  HeldPort(const HeldPort&) = delete;
  HeldPort& operator=(const HeldPort&) = delete;

  // 0 when the port could not be held.
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// The range the system hands out to outgoing connections and to binds of
// port 0: {first, last}.
inline std::pair<int, int> EphemeralPorts() {
  std::ifstream in("/proc/sys/net/ipv4/ip_local_port_range");
  int first = 0, last = 0;
  if (in >> first >> last && first > 0 && first <= last && last <= 65535) return {first, last};
  return {32768, 60999};
}

// True when nothing holds port on any local address: a bind of the wildcard
// address without reuse options fails when any socket has the port, one
// still closing included.
inline bool PortUnused(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in addr = Loopback(port);
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

// A port for a server that a test starts on a port named in advance: unused a
// moment ago, and outside the range the system hands out, so no connection
// or port-0 listener of the machine (the stand-in's, a server's own choice)
// can take it before the server binds it. Ports below 10000 are left to
// fixed services (serve's default 9000 among them). Each process starts at a
// random place and walks on from there, so test programs side by side seldom
// try the same ports. Without room outside the range: a port the system
// hands out, as before.
inline int FreePort() {
  const auto [first, last] = EphemeralPorts();
  constexpr int kLowest = 10000, kRoom = 1000;
  int low = 0, high = 0;
  if (first - kLowest >= kRoom) {
    low = kLowest, high = first - 1;
  } else if (65535 - last >= kRoom) {
    low = last + 1, high = 65535;
  } else {
    return HeldPort().port();
  }
  static std::mutex mu;
  static int next = -1;
  std::lock_guard lock(mu);
  const int size = high - low + 1;
  if (next < 0) {
    std::random_device seed;
    next = std::uniform_int_distribution<int>(0, size - 1)(seed);
  }
  for (int tried = 0; tried < size; ++tried) {
    const int port = low + next;
    next = (next + 1) % size;
    if (PortUnused(port)) return port;
  }
  return HeldPort().port();
}

// A connected socket to 127.0.0.1:port, or -1; the caller closes it.
inline int ConnectLoopback(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr = Loopback(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// True when something accepts TCP connections on 127.0.0.1:port.
inline bool CanConnect(int port) {
  int fd = ConnectLoopback(port);
  if (fd >= 0) ::close(fd);
  return fd >= 0;
}

// The local port of a connected socket.
inline int LocalPort(int fd) {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return 0;
  return ntohs(addr.sin_port);
}

}  // namespace cindral::testsupport
