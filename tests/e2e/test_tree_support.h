// Discovered test trees for the servers' filter tests, written straight as
// text: one of tens of megabytes is made in a moment even in a debug build.
#pragma once

#include <charconv>
#include <string>

namespace cindral::testing {

// A discovered test tree as discovery writes it, on one line: packages of
// classes of methods, each method annotated Test. Package p's class c is
// "C<c>Test" in "src/test/java/com/shop/p<p>/C<c>Test.java"; its method m is
// "testCartP<p>C<c>M<m>".
inline std::string TestTree(int packages, int classes, int methods) {
  std::string out = "[";
  // About what it takes, so that it is not copied as it grows.
  out.reserve((static_cast<std::size_t>(classes) * (methods * 260 + 200) + 150) * packages);
  auto num = [&](int v) {
    char digits[16];
    out.append(digits, std::to_chars(digits, digits + sizeof digits, v).ptr);
  };
  auto file = [&](int p, int c) {
    out += R"("file":"src/test/java/com/shop/p)";
    num(p);
    out += "/C";
    num(c);
    out += R"(Test.java",)";
  };
  // "P<p>C<c>"
  auto tag = [&](int p, int c) {
    out += 'P';
    num(p);
    out += 'C';
    num(c);
  };
  const char* rest = R"(,"test_framework":"junit","runson":null})";
  for (int p = 0; p < packages; ++p) {
    out += p > 0 ? R"(,{"children":[)" : R"({"children":[)";
    for (int c = 0; c < classes; ++c) {
      out += c > 0 ? R"(,{"children":[)" : R"({"children":[)";
      for (int m = 0; m < methods; ++m) {
        out += m > 0 ? R"(,{"children":null,)" : R"({"children":null,)";
        file(p, c);
        out += R"("requestId":"m)";
        tag(p, c);
        out += 'M';
        num(m);
        out += R"(","name":"testCart)";
        tag(p, c);
        out += 'M';
        num(m);
        out += R"(","annotations":[{"annotation_name":"Test","annotation_args":null}],"type":"fileMethod")";
        out += rest;
      }
      out += "],";
      file(p, c);
      out += R"("requestId":"c)";
      tag(p, c);
      out += R"(","name":"C)";
      num(c);
      out += R"(Test","annotations":null,"type":"fileClass")";
      out += rest;
    }
    out += R"(],"requestId":"p)";
    num(p);
    out += R"(","name":"com.shop.p)";
    num(p);
    out += R"(","annotations":null,"type":"package")";
    out += rest;
  }
  out += ']';
  return out;
}

}  // namespace cindral::testing
