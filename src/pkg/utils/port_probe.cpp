/*
 * Tells whether something accepts a TCP connection on a loopback port within a timeout, by a
 * nonblocking connect and a poll.
 */
#include "pkg/utils/port_probe.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace cindral::utils {

bool LocalPortAnswers(int port, std::chrono::milliseconds timeout) {
  // Ports outside 1 to 65535 answer false without opening a socket.
  if (port <= 0 || port > 65535) return false;
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  bool answered = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  if (!answered && errno == EINPROGRESS) {
    pollfd p{fd, POLLOUT, 0};
    int ready;
    do {
      ready = ::poll(&p, 1, static_cast<int>(timeout.count()));
    } while (ready < 0 && errno == EINTR);
    int soerr = 0;
    socklen_t len = sizeof soerr;
    // A failed connect also makes the socket writable; SO_ERROR tells success apart, and a ready
    // count of 0 is the timeout.
    answered = ready == 1 && ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &len) == 0 && soerr == 0;
  }
  ::close(fd);
  return answered;
}

}  // namespace cindral::utils
