#include "analyzer/dependencies/java/tables.h"

#include <re2/re2.h>

#include <memory>

#include "pkg/gofmt/gofmt.h"
#include "pkg/utils/text.h"
#include "pkg/utils/url.h"

namespace cindral::analyzer::dependencies::java {

const frameworkTable& javaTestFrameworks() {
  static const frameworkTable t = {
      {"junit4",
       {"junit:junit", "org.junit.vintage:junit-vintage-engine", "io.cucumber:cucumber-junit",
        "net.serenity-bdd:serenity-junit"}},
      {"cucumber",
       {"io.cucumber:cucumber-java", "io.cucumber:cucumber-testng", "io.cucumber:cucumber-junit",
        "io.cucumber:cucumber-junit-platform-engine", "net.serenity-bdd:serenity-cucumber"}},
      {"junit5",
       {"org.junit.jupiter:junit-jupiter-api", "org.junit.jupiter:junit-jupiter-engine", "org.junit.jupiter:junit-jupiter",
        "io.cucumber:cucumber-junit-platform-engine", "io.quarkus:quarkus-junit5-internal",
        "net.serenity-bdd:serenity-junit5"}},
      {"serenity",
       {"net.serenity-bdd:serenity-core", "net.serenity-bdd:serenity-junit", "net.serenity-bdd:serenity-junit5",
        "net.serenity-bdd:serenity-cucumber"}},
      {"testng", {"org.testng:testng", "io.cucumber:cucumber-testng"}},
  };
  return t;
}

const reporterTable& javaTestReporters() {
  static const reporterTable t = {
      {"allure", R"(io\.qameta\.allure:.+)"},
      {"extent", R"(com\.aventstack\.extentreports:.+)"},
      {"reportportal", R"(com\.epam\.reportportal:.+)"},
  };
  return t;
}

const std::unordered_set<std::string>& publicMavenHosts() {
  static const std::unordered_set<std::string> hosts = {
      "repo.maven.apache.org",
      "repo1.maven.org",
      "repo2.maven.org",
      "central.maven.org",
      "search.maven.org",
      "maven-central.storage-download.googleapis.com",
      "plugins.gradle.org",
      "maven.google.com",
      "dl.google.com",
      "jcenter.bintray.com",
      "repo.spring.io",
      "oss.sonatype.org",
      "s01.oss.sonatype.org",
      "jitpack.io",
      "repository.jboss.org",
      "maven.repository.redhat.com",
      "repo.jenkins-ci.org",
      "maven.atlassian.com",
      "packages.atlassian.com",
      "repository.apache.org",
      "repo.eclipse.org",
      "maven.pkg.jetbrains.space",
      "packages.jetbrains.team",
      "repo.clojars.org",
      "clojars.org",
      "maven.aliyun.com",
      "repo.huaweicloud.com",
      "mirrors.cloud.tencent.com",
      "repo.typesafe.com",
      "repo.scala-sbt.org",
      "maven.wso2.org",
      "repo.grails.org",
      "maven.fabric.io",
      "repository.mulesoft.org",
      "maven.restlet.talend.com",
      "repo.osgeo.org",
  };
  return hosts;
}

namespace {

const std::vector<std::pair<std::string, std::unique_ptr<RE2>>>& CompiledReporters() {
  static const auto compiled = [] {
    std::vector<std::pair<std::string, std::unique_ptr<RE2>>> out;
    for (const auto& [key, expr] : javaTestReporters()) out.emplace_back(key, std::make_unique<RE2>(expr));
    return out;
  }();
  return compiled;
}

}  // namespace

std::pair<std::string, core::DependencyType> findDep(std::string_view text, bool cut_version) {
  std::string_view cut = text;
  if (cut_version) {
    if (auto colon = cut.rfind(':'); colon != std::string_view::npos) cut = cut.substr(0, colon);
  }
  auto parts = ::cindral::utils::Split(cut, ':');
  if (parts.size() >= 2) {
    const std::string& id = parts[1];
    for (const auto& [key, coordinates] : javaTestFrameworks()) {
      for (const auto& coordinate : coordinates) {
        auto c = ::cindral::utils::Split(coordinate, ':');
        if (c.size() >= 2 && c[1] == id) return {key, core::kDependencyFramework};
      }
    }
  }
  for (const auto& [key, re] : CompiledReporters()) {
    if (RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), *re)) return {key, core::kDependencyReporter};
  }
  return {"", ""};
}

void keepDep(keptDeps& deps, const std::string& key, core::Dependency dep) {
  for (auto& [k, kept] : deps) {
    if (k == key) {
      kept = std::move(dep);
      return;
    }
  }
  deps.emplace_back(key, std::move(dep));
}

std::optional<std::string> privateRepository(const std::string& url) {
  auto parsed = ::cindral::utils::ParseURL(url);
  if (!parsed || parsed->Host.empty() || publicMavenHosts().contains(parsed->Host)) return std::nullopt;
  return parsed->HasPassword ? parsed->Redacted() : url;
}

std::pair<std::vector<std::string>, std::vector<std::string>> parseDetectedDeps(const keptDeps& deps) {
  std::pair<std::vector<std::string>, std::vector<std::string>> lines;
  for (const auto& [key, dep] : deps) {
    std::string line = gofmt::Sprintf("%s -> %s", key, dep.Name);
    if (dep.IsTestFramework()) lines.first.push_back(std::move(line));
    else if (dep.IsTestReport()) lines.second.push_back(std::move(line));
  }
  return lines;
}

}  // namespace cindral::analyzer::dependencies::java
