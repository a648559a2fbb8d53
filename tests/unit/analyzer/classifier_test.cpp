/*
 * Table-driven checks of the classifier's free functions: LanguageOf, which decides a file's
 * language from its path and content; LanguageByExtension, which looks only at the path; and the
 * path predicates for vendored, hidden, documentation, configuration and image files. Each table
 * row is run through the function under test and the path is streamed into the failure message, so
 * a failing row names itself. The cases pin down edge behaviour: case in extensions, content that
 * overrides an extension, shebang lines, binary content and separators that are not slashes.
 */
#include "analyzer/languageanalyzer/classifier.h"

#include <gtest/gtest.h>

#include <string>

namespace cindral::analyzer::languageanalyzer {
namespace {

struct LanguageCase {
  std::string path;
  std::string content;
  std::string language;
};

TEST(ClassifierTest, LanguageOfNameExtensionShebangAndContent) {
  // Upper-case "A.JAVA" still gives Java, and a Jenkinsfile is matched by its name; a .ts file
  // whose content is an XML TS element is XML, and a .h header is C++ or C depending on its
  // content.
  const LanguageCase cases[] = {
      {"src/A.java", "class A {}", "Java"},
      {"a.groovy", "x", "Groovy"},     {"a.gvy", "x", "Groovy"},         {"a.gy", "x", "Groovy"},
      {"a.gsh", "x", "Groovy"},        {"ci/Jenkinsfile", "pipeline {}", "Groovy"},
      {"a.js", "x", "JavaScript"},     {"a.cjs", "x", "JavaScript"},     {"a.mjs", "x", "JavaScript"},
      {"a.jsx", "x", "JavaScript"},    {"a.ts", "let a = 1", "TypeScript"}, {"a.cts", "x", "TypeScript"},
      {"a.mts", "x", "TypeScript"},    {"a.tsx", "x", "TypeScript"},     {"a.py", "x", "Python"},
      {"a.pyw", "x", "Python"},        {"a.pyi", "x", "Python"},         {"a.cs", "x", "C#"},
      {"a.csx", "x", "C#"},            {"A.JAVA", "x", "Java"},          {"a.rb", "x", "Ruby"},
      {"a.php", "x", "PHP"},           {"a.go", "x", "Go"},              {"a.kt", "x", "Kotlin"},
      // An XML translation file shares the TypeScript extension.
      {"i18n/app_de.ts", "<?xml version=\"1.0\"?>\n<TS version=\"2.1\"></TS>", "XML"},
      {"i18n/app_fr.ts", "\xEF\xBB\xBF<TS version=\"2.1\"></TS>", "XML"},
      {"inc/a.h", "namespace x { class A; }", "C++"},
      {"inc/b.h", "int f(void);", "C"},
      {"bin/tool", "#!/usr/bin/env python3\nprint(1)", "Python"},
      {"bin/run", "#!/usr/bin/env -S node --harmony\n", "JavaScript"},
      {"bin/sh", "#!/bin/bash\necho", "Shell"},
      {"bin/unknown", "just text", ""},
      {"noext", "", ""},
      {"data.bin", "x", ""},
      // A zero byte early means binary content: nothing, whatever the name.
      {"src/B.java", std::string("class B {\0}", 11), ""},
      {"Jenkinsfile", std::string("pipe\0line", 9), ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(LanguageOf(c.path, c.content), c.language) << c.path;
  }
  // A zero byte after the first 8,000 bytes does not make content binary.
  std::string late(9000, 'a');
  late[8500] = '\0';
  EXPECT_EQ(LanguageOf("a.java", late), "Java");
  std::string early(9000, 'a');
  early[7999] = '\0';
  EXPECT_EQ(LanguageOf("a.java", early), "");
}

TEST(ClassifierTest, LanguageByExtension) {
  // Only the final name's extension counts: "dir.java/file" has none, "a." has an empty one, and
  // Makefile gets no language here even though LanguageOf matches Jenkinsfile by name.
  const std::pair<std::string, std::string> cases[] = {
      {"a/b/c.ts", "TypeScript"}, {"pom.xml", "XML"}, {"p.json", "JSON"}, {"c.toml", "TOML"},
      {"c.yml", "YAML"},          {"c.yaml", "YAML"}, {"c.ini", "INI"},   {"q.sql", "SQL"},
      {"i.svg", "SVG"},           {"Makefile", ""},   {"a.", ""},         {"dir.java/file", ""},
  };
  for (const auto& [path, language] : cases) EXPECT_EQ(LanguageByExtension(path), language) << path;
}

struct PathCase {
  std::string path;
  bool vendor, dot, docs, config, image;
};

TEST(ClassifierTest, PathTests) {
  // Vendor folders match anywhere in the path (web/node_modules), but "src/distribution" is not
  // dist. Documentation folders are expected at the top, yet "src/documentation" matches while
  // "src/docs" does not; READMEX.java shows a documentation name must match whole. Image
  // extensions are case-sensitive (logo.PNG), and a backslash is not a folder separator.
  const PathCase cases[] = {
      // path                                   vendor dot   docs   config image
      {"node_modules/x/index.js", true, false, false, false, false},
      {"web/node_modules/x/index.js", true, false, false, false, false},
      {"bower_components/a.js", true, false, false, false, false},
      {"dist/app.js", true, false, false, false, false},
      {"build/cache/a.js", true, false, false, false, false},
      {"vendor/lib.php", true, false, false, false, false},
      {".yarn/releases/yarn.cjs", true, false, false, false, false},
      {".yarn/cache/pkg.zip", true, false, false, false, false},
      {"venv/lib/a.py", true, false, false, false, false},
      {".venv/lib/a.py", true, false, false, false, false},
      {"lib/python3/site-packages/x.py", true, false, false, false, false},
      {"static/app.min.js", true, false, false, false, false},
      {"static/app.min.css", true, false, false, false, false},
      {"src/distribution/a.js", false, false, false, false, false},
      {"src/app.js", false, false, false, false, false},
      {".eslintrc.js", false, true, false, false, false},
      {"src/.hidden", false, true, false, false, false},
      {"src/.hidden/", false, true, false, false, false},
      {".", false, false, false, false, false},
      {"docs/index.js", false, false, true, false, false},
      {"Doc/a.java", false, false, true, false, false},
      {"src/documentation/a.java", false, false, true, false, false},
      {"examples/a.java", false, false, true, false, false},
      {"sample/a.java", false, false, true, false, false},
      {"README.md", false, false, true, false, false},
      {"pkg/README", false, false, true, false, false},
      {"LICENSE", false, false, true, false, false},
      {"LICENCE.txt", false, false, true, false, false},
      {"CHANGELOG.md", false, false, true, false, false},
      {"src/docs/a.java", false, false, false, false, false},
      {"READMEX.java", false, false, false, false, false},
      {"pom.xml", false, false, false, true, false},
      {"package.json", false, false, false, true, false},
      {"Cargo.toml", false, false, false, true, false},
      {".github/ci.yml", false, false, false, true, false},
      {"setup.ini", false, false, false, true, false},
      {"db/schema.sql", false, false, false, true, false},
      {"img/logo.png", false, false, false, false, true},
      {"img/logo.jpg", false, false, false, false, true},
      {"img/logo.jpeg", false, false, false, false, true},
      {"img/logo.gif", false, false, false, false, true},
      {"img/logo.PNG", false, false, false, false, false},
      {"img.png\\logo", false, false, false, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsVendor(c.path), c.vendor) << c.path;
    EXPECT_EQ(IsDotFile(c.path), c.dot) << c.path;
    EXPECT_EQ(IsDocumentation(c.path), c.docs) << c.path;
    // Expected to be exactly the union of the vendor and documentation answers.
    EXPECT_EQ(IsVendorOrDocumentation(c.path), c.vendor || c.docs) << c.path;
    EXPECT_EQ(IsConfiguration(c.path), c.config) << c.path;
    EXPECT_EQ(IsImage(c.path), c.image) << c.path;
  }
}

}  // namespace
}  // namespace cindral::analyzer::languageanalyzer
