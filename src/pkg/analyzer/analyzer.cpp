/*
 * Turns the run settings into one analyser run. The URL checker is either local or remote. The
 * remote checker posts to the verify endpoint under the reception base URL for cfg.Env, with basic
 * auth from the user and key. A fresh analyser built from these options analyses the directory
 * once.
 */
#include "pkg/analyzer/analyzer.h"

#include "analyzer/analyzer.h"
#include "pkg/global/global.h"
#include "pkg/gofmt/gofmt.h"

namespace cindral::pkganalyzer {

errs::Result<analyzer::core::AnalysisResult> Analyze(const config::Config& cfg, lumber::Logger& logger,
                                                     const core::Context& ctx, const std::string& directory) {
  namespace ua = analyzer::urlanalyzer;
  const auto& reception = global::ReceptionBaseURL();
  // An environment missing from the map gives an empty base, so the URL becomes "/api/verifyURLs".
  auto base = reception.find(cfg.Env);
  auto remote = std::make_shared<ua::URLAnalyzerRemoteConfig>();
  remote->AnalyzerURL = gofmt::Sprintf(kVerifyURLsFormat, base == reception.end() ? std::string() : base->second);
  remote->URLAuth.AuthType = "basic";
  remote->URLAuth.Username = cfg.User;
  remote->URLAuth.Password = cfg.Key;

  ua::AnalyzerConfig checker;
  // The remote config is built either way but attached only when the resolver is not local.
  if (cfg.LocalResolver) {
    checker.AnalyzerType = "local";
  } else {
    checker.AnalyzerType = "remote";
    checker.URLAnalyzerRemoteConfig = std::move(remote);
  }

  // A new analyser every time: nothing one analysis collected leaks into the next.
  auto a = analyzer::New(&logger, {
                                      analyzer::WithLogResultToFile(true),
                                      analyzer::WithHideFileTree(cfg.HideFileTree),
                                      analyzer::WithTestFilesPattern(cfg.TestFilesMatch),
                                      analyzer::WithTestFilesExcludePattern(cfg.TestFilesIgnore),
                                      analyzer::WithURLAnalyzerConfig(std::move(checker)),
                                  });
  // The project file path goes with the call, not into the options.
  return a->Analyze(ctx, directory, cfg.ProjectFilePath);
}

}  // namespace cindral::pkganalyzer
