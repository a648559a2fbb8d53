// The smaller version-3 records: filter requests, the engine's environment
// file, and the Maven extensions file as read and as written.
#include <gtest/gtest.h>

#include "pkg/testdiscoverer/model/extensions.h"
#include "pkg/testdiscoverer/model/records.h"
#include "pkg/testdiscoverer/model/tree.h"

namespace cindral {
namespace {

TEST(V3Records, FilterRequestAndEnvironmentDecode) {
  auto req = model::ParseTestFilterRequest(R"({"filter":"fileMethod.name ~ \"login\"","other":1})");
  ASSERT_TRUE(req) << req.error().Text();
  EXPECT_EQ(req->Filter, "fileMethod.name ~ \"login\"");
  EXPECT_EQ(model::ParseTestFilterRequest("{}")->Filter, "");

  const char* env = R"({"envVars":[{"values":[{"filename":"pom.xml","value":"qa"}],"name":"ENV"}],"propertyVars":null})";
  auto got = model::ParseEnv(env);
  ASSERT_TRUE(got) << got.error().Text();
  ASSERT_TRUE(got->EnvVars);
  EXPECT_EQ(got->EnvVars->at(0).Name, "ENV");
  EXPECT_EQ(got->EnvVars->at(0).Values->at(0), (model::VarValue{"pom.xml", "qa"}));
  EXPECT_FALSE(got->PropertyVars);
  EXPECT_EQ(model::ToJson(*got), env);

  for (const char* bad : {"", "[]", "\"x\"", R"({"filter":3})", "{"}) {
    EXPECT_FALSE(model::ParseTestFilterRequest(bad)) << bad;
  }
  for (const char* bad : {"[]", R"({"envVars":{}})", R"({"envVars":[{"values":[{"value":1}]}]})", R"({"propertyVars":[3]})"}) {
    EXPECT_FALSE(model::ParseEnv(bad)) << bad;
  }
}

TEST(MavenExtensions, ReadByLocalNamesAndWrittenIndented) {
  const char* file = R"(<?xml version="1.0" encoding="UTF-8"?>
<!-- the project's own comment -->
<extensions xmlns="http://maven.apache.org/EXTENSIONS/1.0.0"
            xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance"
            xsi:schemaLocation="http://maven.apache.org/EXTENSIONS/1.0.0 https://maven.apache.org/xsd/core-extensions-1.0.0.xsd">
  <extension>
    <groupId>com.morvane</groupId>
    <artifactId>ext</artifactId>
    <version>1.2.0</version>
    <configuration><x>1</x></configuration>
  </extension>
  <extension><groupId>org.x</groupId><artifactId>a&amp;b</artifactId></extension>
</extensions>)";
  auto doc = model::UnmarshalExtensions(file);
  ASSERT_TRUE(doc) << doc.error().Text();
  EXPECT_EQ(doc->Xmlns, "http://maven.apache.org/EXTENSIONS/1.0.0");
  EXPECT_EQ(doc->Xsi, "http://www.w3.org/2001/XMLSchema-instance");
  EXPECT_EQ(doc->SchemaLocation,
            "http://maven.apache.org/EXTENSIONS/1.0.0 https://maven.apache.org/xsd/core-extensions-1.0.0.xsd");
  ASSERT_EQ(doc->Extensions.size(), 2u);
  EXPECT_EQ(doc->Extensions[0], (model::Extension{"com.morvane", "ext", "1.2.0"}));
  EXPECT_EQ(doc->Extensions[1], (model::Extension{"org.x", "a&b", ""}));

  model::ExtensionMarshal out{"ns", "xsi", "a b", {doc->Extensions[1]}};
  EXPECT_EQ(model::MarshalExtensions(out, "  ", "    "),
            "  <extensions xmlns=\"ns\" xmlns:xsi=\"xsi\" xsi:schemaLocation=\"a b\">\n"
            "      <extension>\n"
            "          <groupId>org.x</groupId>\n"
            "          <artifactId>a&amp;b</artifactId>\n"
            "          <version></version>\n"
            "      </extension>\n"
            "  </extensions>");
  EXPECT_EQ(model::MarshalExtensions({}, "  ", "    "),
            "  <extensions xmlns=\"\" xmlns:xsi=\"\" xsi:schemaLocation=\"\"></extensions>");
  // What is written reads back the same.
  auto back = model::UnmarshalExtensions(model::MarshalExtensions(out, "", "\t"));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->Extensions, out.Extensions);
  EXPECT_EQ(back->SchemaLocation, "a b");

  for (const char* bad : {"", "<extensions>", "<project/>", "not xml"}) {
    EXPECT_FALSE(model::UnmarshalExtensions(bad)) << bad;
  }
}

}  // namespace
}  // namespace cindral
