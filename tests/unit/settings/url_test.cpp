#include "pkg/utils/url.h"

#include <gtest/gtest.h>

#include <string>

namespace cindral::utils {
namespace {

struct URLCase {
  std::string text;
  std::string scheme, host, hostname, port, path, query, fragment, string;
};

TEST(URLTest, Parts) {
  const URLCase cases[] = {
      {"https://h.example:8443", "https", "h.example:8443", "h.example", "8443", "", "", "", "https://h.example:8443"},
      {"http://u:p@h.example/a/b?x=1#f", "http", "h.example", "h.example", "", "/a/b", "x=1", "f",
       "http://u:p@h.example/a/b?x=1#f"},
      {"HTTP://H.example/", "http", "H.example", "H.example", "", "/", "", "", "http://H.example/"},
      {"http://[::1]:80/x", "http", "[::1]:80", "::1", "80", "/x", "", "", "http://[::1]:80/x"},
      {"http://a.b?", "http", "a.b", "a.b", "", "", "", "", "http://a.b?"},
      {"http://a.b#", "http", "a.b", "a.b", "", "", "", "", "http://a.b"},
      {"http://a.b/x:y@z/%41?q=\"v\"", "http", "a.b", "a.b", "", "/x:y@z/%41", "q=\"v\"", "",
       "http://a.b/x:y@z/%41?q=\"v\""},
      {"example.com/path", "", "", "", "", "example.com/path", "", "", "example.com/path"},
      {"mailto:joe@example.com", "mailto", "", "", "", "", "", "", "mailto:joe@example.com"},
  };
  for (const auto& c : cases) {
    auto u = ParseURL(c.text);
    ASSERT_TRUE(u.has_value()) << c.text << ": " << u.error().Text();
    EXPECT_EQ(u->Scheme, c.scheme) << c.text;
    EXPECT_EQ(u->Host, c.host) << c.text;
    EXPECT_EQ(u->Hostname(), c.hostname) << c.text;
    EXPECT_EQ(u->Port(), c.port) << c.text;
    EXPECT_EQ(u->Path, c.path) << c.text;
    EXPECT_EQ(u->RawQuery, c.query) << c.text;
    EXPECT_EQ(u->Fragment, c.fragment) << c.text;
    EXPECT_EQ(u->String(), c.string) << c.text;
  }
}

TEST(URLTest, RedactedHidesPassword) {
  auto u = ParseURL("https://user:s3cret@repo.example/maven");
  ASSERT_TRUE(u.has_value());
  EXPECT_EQ(u->Redacted(), "https://user:xxxxx@repo.example/maven");
  EXPECT_EQ(u->String(), "https://user:s3cret@repo.example/maven");
  EXPECT_EQ(ParseURL("https://user@h/")->Redacted(), "https://user@h/");
}

TEST(URLTest, Errors) {
  for (const char* bad : {"http://a.b/%zz", "http://a.b:80x/", "http://a\nb", ":nope", "1a:b/c", "http://[::1/x",
                          "http://a.b/#%2"}) {
    EXPECT_FALSE(ParseURL(bad).has_value()) << bad;
  }
}

}  // namespace
}  // namespace cindral::utils
