/*
 * Reaches a host through a connect-only libcurl transfer, so the proxy, tunnel and trust settings
 * match those of ordinary requests. The established socket is then used for raw, non-blocking
 * reads and writes through curl_easy_recv and curl_easy_send. Impl owns the easy handle and routes
 * libcurl's socket-open, socket-close and progress callbacks to the caller's hooks, so another
 * thread can learn the descriptor or cancel the dial. The handle must live as long as the
 * connection because the stream runs over it. The file also strips user information from addresses
 * found inside free text.
 */
#include "pkg/utils/httpclient/raw_connection.h"

#include <curl/curl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>

#include "pkg/gofmt/gofmt.h"
#include "pkg/utils/httpclient/httpclient.h"
#include "pkg/utils/httpclient/transport.h"
#include "pkg/utils/text.h"
#include "pkg/utils/url.h"

namespace cindral::httpclient {

struct RawConnection::Impl {
  CURL* curl = nullptr;
  Hooks hooks;
  // Stays -1 until Dial has an active socket.
  int fd = -1;

  ~Impl() {
    if (curl) curl_easy_cleanup(curl);
  }

  static curl_socket_t Open(void* self, curlsocktype, curl_sockaddr* addr) {
    auto* impl = static_cast<Impl*>(self);
    // SOCK_CLOEXEC keeps child processes from inheriting the connection. The opened hook sees each
    // socket as it is made, so a caller can shut it down from another thread.
    curl_socket_t s = ::socket(addr->family, addr->socktype | SOCK_CLOEXEC, addr->protocol);
    if (s != CURL_SOCKET_BAD && impl->hooks.opened) impl->hooks.opened(s);
    return s;
  }
  static int Close(void* self, curl_socket_t s) {
    auto* impl = static_cast<Impl*>(self);
    if (impl->hooks.closing) impl->hooks.closing(s);
    return ::close(s);
  }
  static int Progress(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* impl = static_cast<Impl*>(self);
    // A non-zero return makes libcurl abort the dial.
    return impl->hooks.cancelled && impl->hooks.cancelled() ? 1 : 0;
  }
};

RawConnection::RawConnection(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
RawConnection::~RawConnection() = default;

errs::Result<std::unique_ptr<RawConnection>> RawConnection::Dial(const std::string& url,
                                                                 std::chrono::milliseconds limit, bool use_proxy,
                                                                 Hooks hooks, const std::string& name) {
  // name changes only what error messages show, never the address that is dialled.
  const std::string shown = RedactURL(name.empty() ? url : name);
  auto parsed = utils::ParseURL(url);
  if (!parsed || (parsed->Scheme != "http" && parsed->Scheme != "https") || parsed->Host.empty()) {
    return errs::Fail(errs::New(gofmt::Sprintf("dial %q: not an http or https address", shown)));
  }
  InitCurl();
  auto impl = std::make_unique<Impl>();
  impl->hooks = std::move(hooks);
  impl->curl = curl_easy_init();
  if (!impl->curl) return errs::Fail(errs::New(gofmt::Sprintf("dial %q: cannot start a transfer", shown)));
  CURL* c = impl->curl;
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  // With CONNECT_ONLY, perform stops after the connection (and, for https, the TLS handshake); no
  // request is sent.
  curl_easy_setopt(c, CURLOPT_CONNECT_ONLY, 1L);
  // A plain http address goes through a proxy as a tunnel too: the bytes
  // after the handshake are not HTTP.
  curl_easy_setopt(c, CURLOPT_HTTPPROXYTUNNEL, 1L);
  if (use_proxy) ApplyProxySettings(c, parsed->Scheme, core::Background());
  else curl_easy_setopt(c, CURLOPT_PROXY, "");
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  // The limit is clamped to at least 1 ms because 0 would mean no timeout to libcurl.
  const long ms = std::max<long>(1, static_cast<long>(limit.count()));
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, ms);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, ms);
  // The callbacks receive impl.get(). That pointer stays valid after the unique_ptr moves into
  // RawConnection, because the Impl itself never moves.
  curl_easy_setopt(c, CURLOPT_OPENSOCKETFUNCTION, &Impl::Open);
  curl_easy_setopt(c, CURLOPT_OPENSOCKETDATA, impl.get());
  curl_easy_setopt(c, CURLOPT_CLOSESOCKETFUNCTION, &Impl::Close);
  curl_easy_setopt(c, CURLOPT_CLOSESOCKETDATA, impl.get());
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, &Impl::Progress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, impl.get());
  // Without this setting the progress callback is never called, so cancelled could not stop the
  // dial.
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  // The host is lowercased to match the lowercased list that SetInsecureHosts stores.
  ApplyTrustSettings(c, utils::ToLower(parsed->Hostname()), EnvAcceptInsecure());

  CURLcode code = curl_easy_perform(c);
  if (code != CURLE_OK) {
    // libcurl's text may contain the address with credentials, so it is redacted before use.
    std::string detail = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(code));
    return errs::Fail(errs::New(gofmt::Sprintf("dial %q: %s", shown, RedactURLsIn(detail))));
  }
  // The whole limit covered the dial; the stream itself has none.
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, 0L);
  curl_socket_t s = CURL_SOCKET_BAD;
  // If the library reports no active socket, there is nothing to read or write.
  if (curl_easy_getinfo(c, CURLINFO_ACTIVESOCKET, &s) != CURLE_OK || s == CURL_SOCKET_BAD) {
    return errs::Fail(errs::New(gofmt::Sprintf("dial %q: no connection", shown)));
  }
  impl->fd = static_cast<int>(s);
  return std::unique_ptr<RawConnection>(new RawConnection(std::move(impl)));
}

int RawConnection::Socket() const { return impl_->fd; }

RawConnection::IO RawConnection::Read(char* buf, std::size_t size) {
  IO io;
  CURLcode code = curl_easy_recv(impl_->curl, buf, size, &io.n);
  // CURLE_AGAIN means the socket or TLS layer has nothing to read yet. The caller polls Socket()
  // and calls again.
  if (code == CURLE_AGAIN) {
    io.again = true;
  } else if (code != CURLE_OK) {
    io.err = errs::New(RedactURLsIn(curl_easy_strerror(code)));
  } else if (io.n == 0) {
    // A successful read of zero bytes is how the library signals that the peer closed.
    io.end = true;
  }
  return io;
}

RawConnection::IO RawConnection::Write(std::string_view data) {
  IO io;
  CURLcode code = curl_easy_send(impl_->curl, data.data(), data.size(), &io.n);
  if (code == CURLE_AGAIN) {
    io.again = true;
  } else if (code != CURLE_OK) {
    io.err = errs::New(RedactURLsIn(curl_easy_strerror(code)));
  }
  return io;
}

std::string RedactURLsIn(std::string_view text) {
  std::string out;
  std::size_t i = 0;
  while (i < text.size()) {
    auto sep = text.find("://", i);
    if (sep == std::string_view::npos) break;
    // The address runs from the scheme's first letter to the next blank or quote.
    std::size_t start = sep;
    // The scan backs up no further than i, so it never reaches back into text that was already
    // copied.
    while (start > i && (std::isalnum(static_cast<unsigned char>(text[start - 1])) || text[start - 1] == '+' ||
                         text[start - 1] == '-' || text[start - 1] == '.')) {
      --start;
    }
    // The search starts at sep, and "://" holds none of these stop characters, so end lies past
    // sep. Setting i = end therefore always moves the loop forward.
    std::size_t end = text.find_first_of(" \t\r\n\"'<>", sep);
    if (end == std::string_view::npos) end = text.size();
    out.append(text.substr(i, start - i));
    out += RedactURL(text.substr(start, end - start));
    i = end;
  }
  out.append(text.substr(i));
  return out;
}

}  // namespace cindral::httpclient
