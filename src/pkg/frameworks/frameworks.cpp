/*
 * Builds two name-to-maker tables once and gives copies of them to a selector that picks, for each
 * job record, the builder for its framework name. GetFrameworkBuilder uses the version-3 table
 * only when Version is exactly "0.3", and uses the version-2 table otherwise. Make then looks up
 * the name and calls the maker with the record, settings, logger, terminal helper, asset manager
 * and code directory. The tables are function-local statics, so they are built on the first call
 * and the same objects are returned after that. The selector owns its own copies and never changes
 * them.
 */
#include "pkg/frameworks/frameworks.h"

#include "pkg/errs/errs.h"
#include "pkg/frameworks/csharp/nuget.h"
#include "pkg/frameworks/java/maven.h"
#include "pkg/frameworks/java/maven_v3.h"
#include "pkg/frameworks/javascript/cypress/cypress.h"
#include "pkg/frameworks/javascript/wdio/wdio.h"
#include "pkg/frameworks/provar/provar.h"
#include "pkg/frameworks/tosca/tosca.h"
#include "pkg/frameworks/realdevice/appium/appium.h"
#include "pkg/frameworks/realdevice/espresso/espresso.h"
#include "pkg/frameworks/realdevice/raw/raw.h"
#include "pkg/frameworks/realdevice/xcui/xcui.h"
#include "pkg/gofmt/gofmt.h"
#include "pkg/lumber/logger.h"

namespace cindral::frameworks {

// Each builder's maker joins its table when its builder lands in the client.
const BuilderTable& VersionTwoBuilders() {
  // Built once, on the first call, under C++ static-initialisation rules; every later call returns
  // this same table.
  static const BuilderTable table = [] {
    BuilderTable t;
    const BuilderMaker make_maven = [](const BuilderInputs& in) {
      return java::NewMavenFrameworkBuilder(in.cfg, in.assets, in.settings, in.logger, in.th);
    };
    // The four Maven names share one maker, so each yields the same builder type; that builder
    // tells them apart by the part of the name after "/".
    for (const char* name : {"maven/junit4", "maven/junit5", "maven/testng", "maven/cucumber"}) t[name] = make_maven;
    const BuilderMaker make_wdio = [](const BuilderInputs& in) {
      return wdio::NewWdioFrameworkBuilder(in.cfg, in.assets, in.settings, in.logger, in.th);
    };
    for (const char* name : {"wdio/mocha", "wdio/jasmine"}) t[name] = make_wdio;
    const BuilderMaker make_tosca = [](const BuilderInputs& in) {
      return tosca::NewToscaFrameworkBuilder(in.cfg, in.settings, in.logger);
    };
    // "tosca" and "ttaforsap" share one maker; the Tosca builder receives neither the asset
    // manager nor the terminal helper.
    for (const char* name : {"tosca", "ttaforsap"}) t[name] = make_tosca;
    t["provar"] = [](const BuilderInputs& in) { return provar::NewProvarFrameworkBuilder(in.cfg, in.settings, in.logger); };
    t["appium"] = [](const BuilderInputs& in) {
      return appium::NewAppiumFrameworkBuilder(in.cfg, in.settings, in.logger, in.th);
    };
    t["raw"] = [](const BuilderInputs& in) { return raw::NewRawFrameworkBuilder(in.cfg, in.settings, in.logger, in.th); };
    t["android/espresso"] = [](const BuilderInputs& in) {
      return espresso::NewEspressoFrameworkBuilder(in.cfg, in.settings, in.logger, in.th);
    };
    t["ios/xcui"] = [](const BuilderInputs& in) {
      return xcui::NewXcuiFrameworkBuilder(in.cfg, in.settings, in.logger, in.th);
    };
    return t;
  }();
  return table;
}

const BuilderTable& VersionThreeBuilders() {
  // Version-3 makers also receive the code directory, and here the Maven names map to the V3 Maven
  // builder instead of the version-2 one.
  static const BuilderTable table = [] {
    BuilderTable t;
    t["nuget"] = [](const BuilderInputs& in) {
      return csharp::NewNugetFrameworkBuilder(in.cfg, in.assets, in.settings, in.logger, in.th, in.codeDir);
    };
    t["cypress"] = [](const BuilderInputs& in) {
      return cypress::NewCypressFrameworkBuilder(in.cfg, in.assets, in.settings, in.logger, in.th, in.codeDir);
    };
    const BuilderMaker make_maven = [](const BuilderInputs& in) {
      return java::NewMavenFrameworkV3(in.cfg, in.assets, in.settings, in.logger, in.th, in.codeDir);
    };
    for (const char* name : {"maven/junit4", "maven/junit5", "maven/testng", "maven/cucumber"}) t[name] = make_maven;
    return t;
  }();
  return table;
}

framework::framework(config::Config* cfg, lumber::Logger* logger, std::shared_ptr<core::AssetVersionManager> assets,
                     BuilderTable version_two, BuilderTable version_three)
    : logger_(logger),
      cfg_(cfg),
      assetManager_(std::move(assets)),
      versionTwo_(std::move(version_two)),
      versionThree_(std::move(version_three)) {}

errs::Result<std::shared_ptr<core::FrameworkBuilder>> framework::GetFrameworkBuilder(models::BriselYamlConfig& cfg,
                                                                                    terminal::TerminalHelper* th,
                                                                                    const std::string& working_dir) {
  if (logger_) logger_->Debugf("version: %+v", cfg.Version);
  // Only the exact string "0.3" selects version 3; "0.30" or " 0.3" fall through to the version-2
  // table.
  if (cfg.Version == "0.3") return getFrameworkBuilderV3(cfg, th, working_dir);
  return Make(versionTwo_, cfg, th, working_dir);
}

errs::Result<std::shared_ptr<core::FrameworkBuilder>> framework::getFrameworkBuilderV3(models::BriselYamlConfig& cfg,
                                                                                      terminal::TerminalHelper* th,
                                                                                      const std::string& working_dir) {
  return Make(versionThree_, cfg, th, working_dir);
}

errs::Result<std::shared_ptr<core::FrameworkBuilder>> framework::Make(const BuilderTable& table,
                                                                      models::BriselYamlConfig& cfg,
                                                                      terminal::TerminalHelper* th,
                                                                      const std::string& working_dir) {
  auto row = table.find(cfg.Framework.Name);
  // A name absent from the table and a name mapped to an empty maker fail the same way, so an
  // empty std::function is never called; it would throw bad_function_call.
  if (row == table.end() || !row->second) {
    return errs::Fail(errs::ErrYmlVal(gofmt::Sprintf("framework %s currently not supported", cfg.Framework.Name)));
  }
  // BuilderInputs holds references to cfg and working_dir, so both must outlive this call; the
  // builder gets the selector's settings pointer and logger and shares ownership of its asset
  // manager.
  return row->second(BuilderInputs{cfg, cfg_, logger_, th, assetManager_, working_dir});
}

std::shared_ptr<framework> NewFrameWork(config::Config* cfg, lumber::Logger* logger,
                                        std::shared_ptr<core::AssetVersionManager> assets) {
  // The static tables are copied into the selector, so editing one selector's tables would not
  // affect the statics or other selectors.
  return std::make_shared<framework>(cfg, logger, std::move(assets), VersionTwoBuilders(), VersionThreeBuilders());
}

}  // namespace cindral::frameworks
