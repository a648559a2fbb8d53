// What tests of the local servers' discover route send and have the
// stand-in answer: a service project that is found, and job records of a
// chosen size.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>

namespace cindral::testing {

// The service's answer to a project look-up that finds project id.
inline std::string ProjectFoundReply(const std::string& id) {
  return R"({"status":"success","data":{"id":")" + id + R"(","name":"Shop","type":"custom"}})";
}

// A discover body of about `bytes` for the project `project`: a job record
// with a long list of test names, as a large project's record has.
inline std::string DiscoverBody(const std::string& project, const std::string& version, std::size_t bytes) {
  std::string body = R"({"yamlConfig":{"version":")" + version + R"(","project":{"id":")" + project +
                     R"("},"testSuites":[)";
  char name[64];
  for (int i = 0;; ++i) {
    const int n = std::snprintf(name, sizeof name, "\"com.shop.CartTest#adds%07d\",", i);
    if (body.size() + static_cast<std::size_t>(n) + 3 > bytes) break;
    body += name;
  }
  body.back() = ']';
  return body + "}}";
}

}  // namespace cindral::testing
