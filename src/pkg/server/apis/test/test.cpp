#include "pkg/server/apis/test/test.h"


#include <filesystem>
#include <nlohmann/json.hpp>
#include <utility>

#include "pkg/cliguiutils/evaluator.h"
#include "pkg/cliguiutils/parser.h"
#include "pkg/global/global.h"
#include "pkg/gofmt/gofmt.h"
#include "pkg/utils/utils.h"

namespace cindral::server::apis::test {

namespace {
constexpr const char* kFilterTreeFile = "filter_output.json";

// The test tree that discovery wrote in the project at target.
std::filesystem::path FilterTreeFile(const std::string& target) {
  return std::filesystem::path(target) / global::WorkFolderName / kFilterTreeFile;
}
}  // namespace

TestDiscoveryController NewTestDiscoveryController(config::Config* cfg, lumber::Logger* logger,
                                                   const core::Context& ctx, errs::Result<std::string> target,
                                                   const Components& components) {
  TestDiscoveryController c;
  c.cfg = cfg;
  c.logger = logger;
  c.ctx = ctx;
  c.target = std::move(target);
  c.findEnvScan = components.FindEnv;
  return c;
}

Handler TestDiscoveryController::Filter() const {
  return [self = *this](const Request& req, Response& res) {
    auto body = model::ParseTestFilterRequest(req.body);
    if (!body) return ReplyFailed(res, 400, body.error());
    // Blanks alone are a query, and the parser says what is wrong with it.
    if (body->Filter.empty()) return ReplyFailed(res, 400, "filter query is required");
    auto out = self.FilterTests(body->Filter, ReserverOf(req));
    if (out.err) return ReplyFailed(res, out.status, out.err);
    ReplyJSON(res, out.status, R"({"status":"success","data":)" + model::ToJson(out.trees) + "}");
  };
}

std::function<std::uint64_t(const Request&)> TestDiscoveryController::FilterShare() const {
  return [target = target](const Request&) -> std::uint64_t {
    if (!target) return 0;
    std::error_code ec;
    const auto size = std::filesystem::file_size(FilterTreeFile(*target), ec);
    return ec ? 0 : static_cast<std::uint64_t>(size) * kFilterCostPerByte;
  };
}

FilterOutcome TestDiscoveryController::FilterTests(std::string_view query, const MemoryReserver& reserve) const {
  FilterOutcome out;
  auto fail = [&](int status, errs::error err) {
    out.status = status;
    out.err = std::move(err);
    return std::move(out);
  };
  if (query.size() > cliguiutils::kMaxQueryBytes) {
    return fail(400, errs::New(gofmt::Sprintf("filter query is longer than %d bytes", cliguiutils::kMaxQueryBytes)));
  }
  auto parsed = cliguiutils::NewParser(query).Parse();
  if (!parsed) return fail(400, parsed.error());
  if (!target) return fail(500, target.error());
  const auto file = FilterTreeFile(*target);
  // Read anew for every request: a discovery may have rewritten it meanwhile.
  // Its share of memory is taken by its size before it is read, and no more
  // than that size is read.
  auto tree_file = utils::RegularFile::Open(file.string());
  if (!tree_file) return fail(500, tree_file.error());
  const std::uint64_t size = tree_file->Size();
  if (reserve) reserve(size * kFilterCostPerByte);
  // The text goes once it is decoded.
  auto roots = [&]() -> errs::Result<model::DiscoverResultV3> {
    auto text = tree_file->ReadAll(static_cast<std::size_t>(size));
    if (!text) return errs::Fail(text.error());
    return model::ParseDiscoverResultV3(*text);
  }();
  if (!roots) return fail(500, roots.error());
  const auto evaluator = cliguiutils::NewEvaluator(parsed->get());
  for (const auto& root : *roots) {
    if (auto found = evaluator.FindMatches(root)) out.trees.push_back(std::move(*found));
  }
  return out;
}

Handler TestDiscoveryController::Env() const {
  return [self = *this](const Request&, Response& res) {
    auto env = self.findEnv();
    if (!env) return ReplyFailed(res, 500, env.error());
    ReplyJSON(res, 200, R"({"status":"success","data":)" + *env + "}");
  };
}

errs::Result<std::string> TestDiscoveryController::findEnv() const {
  if (!target) return errs::Fail(target.error());
  auto env = findEnvScan(ctx, *target);
  if (!env) return env;
  // The text goes into the reply as it is, so it must be one JSON value.
  if (!nlohmann::json::accept(*env)) return errs::Fail(errs::New("the environment scan gave a record that is not JSON"));
  return env;
}

}  // namespace cindral::server::apis::test
