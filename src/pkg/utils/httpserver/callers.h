// Who may call the local servers. They read project files, start work with
// the user's credentials or take what the client's own programs report, so
// only the loopback names reach them (against a name rebound to 127.0.0.1),
// and of the web pages only the dashboards'. One screen for all of them.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/utils/httpserver/httpserver.h"

namespace cindral::httpserver {

struct CallerPolicy {
  int port = 0;           // the server's own port, which Host must name
  bool any_port = false;  // in a container, where a published port may differ
  // "scheme://host:port" of each dashboard (port always written); empty: no
  // request with an Origin passes, as for servers whose callers are programs.
  std::vector<std::string> origins;
};

// The policy for a server on port with the dashboards at these base URLs
// (addresses that are no http(s) base URL are left out).
CallerPolicy LocalCallers(int port, bool any_port, const std::vector<std::string>& dashboard_base_urls);

enum class Caller { kAllowed, kForbiddenHost, kForbiddenOrigin };
// The verdict on a request's Host, Origin and Sec-Fetch-Site headers (each
// nullopt when absent). A request without Origin comes from a program, not a
// page, and needs only the right Host, unless the browser says that a page of
// another site sent it (a no-cors fetch or an image sends no Origin; pages
// cannot set the Sec- headers).
Caller CheckCaller(const CallerPolicy& policy, std::optional<std::string_view> host,
                   std::optional<std::string_view> origin, std::optional<std::string_view> fetch_site = std::nullopt);
// The verdict on a request as it arrived: a repeated Host, Origin or
// Sec-Fetch-Site is refused, since it could mean one thing here and another to
// a proxy or a browser.
Caller ScreenCaller(const CallerPolicy& policy, const Request& req);
// For a refused verdict: 403 {"status":"failed","error":"forbidden host"} (or
// "forbidden origin"), and true; false for an allowed one.
bool RefuseCaller(Caller verdict, Response& res);
// A server whose callers are this machine's programs: every request that
// ScreenCaller refuses gets RefuseCaller's reply before its route.
void ScreenLocalPrograms(Router& router, int port);

}  // namespace cindral::httpserver
