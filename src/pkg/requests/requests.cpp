/*
 * Builds and sends the JSON requests behind SendRequest. MergeQuery splits a URL into base, query
 * and fragment, decodes the existing pairs with Unescape, adds the extra pairs and re-encodes them
 * all in key order. DefaultSendRequest builds each request with it, sends through a new retrying
 * client, and turns a status outside 200–299 into an error while keeping the body.
 */
#include "pkg/utils/urlescape.h"
#include "pkg/requests/requests.h"

#include <cctype>
#include <chrono>
#include <vector>

#include "pkg/gofmt/gofmt.h"
#include "pkg/utils/httpclient/httpclient.h"

namespace cindral::requests {
namespace {

// Value of one hex digit in either case, or -1 for any other character.
int Hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Query-component unescaping: "+" is a blank; a bad escape leaves the text as it is.
std::string Unescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() && Hex(s[i + 1]) >= 0 && Hex(s[i + 2]) >= 0) {
      // e.g. "%41" becomes "A"; a "%" not followed by two hex digits is copied as is, so "%zz"
      // stays "%zz".
      out += static_cast<char>(Hex(s[i + 1]) * 16 + Hex(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

}  // namespace

std::string MergeQuery(std::string_view url, const Query& extra) {
  auto hash = url.find('#');
  std::string_view fragment = hash == std::string_view::npos ? "" : url.substr(hash);
  std::string_view rest = url.substr(0, hash);
  auto q = rest.find('?');
  // With no "?" and nothing to add, the URL comes back unchanged, fragment included.
  if (q == std::string_view::npos && extra.empty()) return std::string(url);
  std::string_view base = rest.substr(0, q);
  std::string_view query = q == std::string_view::npos ? "" : rest.substr(q + 1);

  std::map<std::string, std::vector<std::string>> values;
  while (!query.empty()) {
    auto amp = query.find('&');
    std::string_view part = query.substr(0, amp);
    query = amp == std::string_view::npos ? "" : query.substr(amp + 1);
    // Empty parts from "&&" are skipped; a key without "=" gets the value "".
    if (part.empty()) continue;
    auto eq = part.find('=');
    std::string key = Unescape(part.substr(0, eq));
    std::string value = eq == std::string_view::npos ? "" : Unescape(part.substr(eq + 1));
    // Repeated keys keep all their values in order of appearance.
    values[key].push_back(value);
  }
  for (const auto& [k, v] : extra) values[k].push_back(v);

  std::string encoded;
  // std::map yields keys in ascending order: "u?b=2&a=1#f" with extra {a: 3} becomes
  // "u?a=1&a=3&b=2#f".
  for (const auto& [k, vs] : values) {
    for (const auto& v : vs) {
      if (!encoded.empty()) encoded += '&';
      encoded += utils::QueryEscape(k) + "=" + utils::QueryEscape(v);
    }
  }
  std::string out(base);
  // A URL ending in "?" with no pairs loses the "?".
  if (!encoded.empty()) out += "?" + encoded;
  out += fragment;
  return out;
}

Response DefaultSendRequest(const core::Context& ctx, std::string_view method, std::string_view url,
                            std::string_view body, const Query& query, std::string_view user, std::string_view key) {
  httpclient::Request req;
  req.Method = std::string(method);
  req.URL = MergeQuery(url, query);
  req.Body = std::string(body);
  req.Ctx = ctx;
  req.Headers.Set("Content-Type", "application/json");
  req.Headers.Set("User-Agent", "cind-cli");
  req.SetBasicAuth(std::string(user), std::string(key));

  // A new client is made per call, with 60 s per attempt.
  auto res = httpclient::GetRetriableClient(std::chrono::seconds(60))->Do(req);
  // A transport failure gives an empty body and status 0.
  if (!res) return {"", 0, res.error()};
  Response out{std::move(res->Body), res->StatusCode, nullptr};
  if (out.Status < 200 || out.Status > 299) out.Err = errs::New(gofmt::Sprintf("non-20x status code %d", out.Status));
  return out;
}

std::function<SendRequestFunc> SendRequest = DefaultSendRequest;

}  // namespace cindral::requests
