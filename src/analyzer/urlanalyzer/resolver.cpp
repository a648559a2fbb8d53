// The local checker's resolver over c-ares: the hosts file, then the name
// servers of the resolver configuration. A channel is not safe to share
// between threads in this c-ares version, so every look-up has its own.
#include <ares.h>
#include <arpa/inet.h>
#include <netdb.h>
#include <poll.h>

#include <algorithm>
#include <mutex>

#include "analyzer/urlanalyzer/urlanalyzer.h"
#include "pkg/gofmt/gofmt.h"

namespace cindral::analyzer::urlanalyzer {

// The shared coded errors, not the analyzer's own fixed ones.
namespace errs = ::cindral::errs;

namespace {

// Shared between OnAddrInfo and the polling loop through the callback's arg pointer. done ends the
// loop, and addrs holds distinct addresses as text, in reply order.
struct LookupState {
  bool done = false;
  int status = ARES_SUCCESS;
  std::vector<std::string> addrs;
};

// Sets done and status before anything else. Converts each IPv4 and IPv6 node to text and skips
// other families. Drops repeats, such as the same address listed for several socket types. Frees
// res whenever it is non-null, success or not.
void OnAddrInfo(void* arg, int status, int, ares_addrinfo* res) {
  auto* st = static_cast<LookupState*>(arg);
  st->done = true;
  st->status = status;
  if (status == ARES_SUCCESS && res) {
    for (ares_addrinfo_node* n = res->nodes; n; n = n->ai_next) {
      char buf[INET6_ADDRSTRLEN] = {0};
      const void* src = nullptr;
      if (n->ai_family == AF_INET) src = &reinterpret_cast<sockaddr_in*>(n->ai_addr)->sin_addr;
      if (n->ai_family == AF_INET6) src = &reinterpret_cast<sockaddr_in6*>(n->ai_addr)->sin6_addr;
      if (src && inet_ntop(n->ai_family, src, buf, sizeof buf)) {
        std::string a(buf);
        if (std::find(st->addrs.begin(), st->addrs.end(), a) == st->addrs.end()) st->addrs.push_back(a);
      }
    }
  }
  if (res) ares_freeaddrinfo(res);
}

// Destroys the channel on every return path of LookupHost. Copying is deleted so the channel is
// destroyed once.
class channelOwner {
 public:
  channelOwner() = default;
  ~channelOwner() {
    if (ch_) ares_destroy(ch_);
  }
  channelOwner(const channelOwner&) = delete;
  channelOwner& operator=(const channelOwner&) = delete;
  ares_channel& get() { return ch_; }

 private:
  ares_channel ch_ = nullptr;
};

class caresResolver : public Resolver {
 public:
  // An IP literal comes back as the only address, before any library setup or query.
  core::Result<std::vector<std::string>> LookupHost(const core::Context& ctx, const std::string& host) override {
    unsigned char probe[16];
    if (inet_pton(AF_INET, host.c_str(), probe) == 1 || inet_pton(AF_INET6, host.c_str(), probe) == 1) {
      return std::vector<std::string>{host};
    }
    // The library is set up once per process. A failed status is remembered and reported on every
    // later call.
    static std::once_flag init;
    static int init_status = ARES_SUCCESS;
    std::call_once(init, [] { init_status = ares_library_init(ARES_LIB_INIT_ALL); });
    if (init_status != ARES_SUCCESS) {
      return errs::Fail(errs::New(gofmt::Sprintf("lookup %s: %s", host, ares_strerror(init_status))));
    }

    channelOwner ch;
    ares_options opts{};
    char lookups[] = "fb";  // hosts file, then DNS
    opts.lookups = lookups;
    if (int rc = ares_init_options(&ch.get(), &opts, ARES_OPT_LOOKUPS); rc != ARES_SUCCESS) {
      return errs::Fail(errs::New(gofmt::Sprintf("lookup %s: %s", host, ares_strerror(rc))));
    }
    LookupState st;
    ares_addrinfo_hints hints{};
    hints.ai_family = AF_UNSPEC;  // A and AAAA
    // If the callback runs before this returns, done is already set and the loop below does not
    // run.
    ares_getaddrinfo(ch.get(), host.c_str(), nullptr, &hints, &OnAddrInfo, &st);

    while (!st.done) {
      if (ctx.Done()) {
        // Cancelling before returning matters: the callback then runs while st and the channel
        // still exist, not after they are gone.
        ares_cancel(ch.get());  // runs the callback with ARES_ECANCELLED
        return errs::Fail(errs::Wrap(gofmt::Sprintf("lookup %s: %s", host, ctx.Err()), ctx.Err()));
      }
      ares_socket_t socks[ARES_GETSOCK_MAXNUM];
      int bits = ares_getsock(ch.get(), socks, ARES_GETSOCK_MAXNUM);
      std::vector<pollfd> fds;
      for (int i = 0; i < ARES_GETSOCK_MAXNUM; ++i) {
        short ev = 0;
        if (ARES_GETSOCK_READABLE(bits, i)) ev |= POLLIN;
        if (ARES_GETSOCK_WRITABLE(bits, i)) ev |= POLLOUT;
        if (ev) fds.push_back(pollfd{socks[i], ev, 0});
      }
      // Short slices so the context's end is seen promptly.
      timeval slice{0, 50000}, tv{};
      // Gives the smaller of the 50 ms slice and the channel's next timeout. For example, a query
      // due to time out in 20 ms yields ms = 20.
      timeval* t = ares_timeout(ch.get(), &slice, &tv);
      int ms = static_cast<int>(t->tv_sec * 1000 + t->tv_usec / 1000);
      // With no sockets, fds is empty and poll simply sleeps for ms.
      int n = ::poll(fds.data(), fds.size(), ms);
      // On a timeout or a poll error, the channel is processed with no sockets so c-ares can run
      // its own timeouts and retries.
      if (n <= 0) {
        ares_process_fd(ch.get(), ARES_SOCKET_BAD, ARES_SOCKET_BAD);
        continue;
      }
      for (const auto& p : fds) {
        // An error or hang-up is passed as readable so c-ares notices the closed socket.
        ares_socket_t r = (p.revents & (POLLIN | POLLERR | POLLHUP)) ? p.fd : ARES_SOCKET_BAD;
        ares_socket_t w = (p.revents & POLLOUT) ? p.fd : ARES_SOCKET_BAD;
        if (r != ARES_SOCKET_BAD || w != ARES_SOCKET_BAD) ares_process_fd(ch.get(), r, w);
      }
    }
    if (st.status != ARES_SUCCESS) {
      // Name not found and no data both read "no such host". Other statuses use the c-ares text.
      bool missing = st.status == ARES_ENOTFOUND || st.status == ARES_ENODATA;
      const char* why = missing ? "no such host" : ares_strerror(st.status);
      return errs::Fail(errs::New(gofmt::Sprintf("lookup %s: %s", host, why)));
    }
    // A success that yields no IPv4 or IPv6 address also reads "no such host".
    if (st.addrs.empty()) return errs::Fail(errs::New(gofmt::Sprintf("lookup %s: no such host", host)));
    return st.addrs;
  }
};

}  // namespace

std::shared_ptr<Resolver> NewDNSResolver() { return std::make_shared<caresResolver>(); }

}  // namespace cindral::analyzer::urlanalyzer
