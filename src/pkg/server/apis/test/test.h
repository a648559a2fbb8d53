// The filter and environment endpoints: a test-filter query over the test tree
// that the last discovery left in the project's work folder, and the
// environment and property variables that the Java engine's scan finds.
#pragma once

#include <string>
#include <string_view>

#include "pkg/core/context.h"
#include "pkg/errs/error.h"
#include "pkg/server/components.h"
#include "pkg/server/router.h"
#include "pkg/testdiscoverer/model/tree.h"

namespace cindral::config {
struct Config;
}
namespace cindral::lumber {
class Logger;
}

namespace cindral::server::apis::test {

// The memory a filter takes at most for each byte of the test tree it reads,
// taken by the file's size before it is read. Measured over a tree on one
// line, the densest form of discovery's nodes, with every test matching:
// while decoding, the text (1) and the tree's records (2), each task's
// document of one element beside them being small; the text goes, then the
// matching trees (2) and the reply (1) join the records, for a peak of 5.0
// bytes per byte. Trees indented as discovery writes them take about 3. The
// sixth byte is room for the allocator's spread between runs. A made-up tree
// of empty nodes takes far more, and ends in a lack of memory (503).
inline constexpr std::uint64_t kFilterCostPerByte = 6;

// What a filter request gives: the matching trees, or the failure with its
// status (400 for a query that does not parse, 500 otherwise).
struct FilterOutcome {
  model::DiscoverResultV3 trees;
  int status = 200;
  errs::error err;
};

// Handlers are bound to a copy of the controller, which shares nothing that a
// request changes: requests run concurrently.
class TestDiscoveryController {
 public:
  // POST {"filter"}: 200 {"status":"success","data":[matching trees]}.
  Handler Filter() const;
  // What a filter's work takes, from the test tree's size: paid before the
  // handler runs (RouteOptions::work_share).
  std::function<std::uint64_t(const Request&)> FilterShare() const;
  // GET: 200 {"status":"success","data":{"envVars","propertyVars"}}.
  Handler Env() const;

  // reserve takes the memory that reading the test tree needs, for the rest
  // of the request.
  FilterOutcome FilterTests(std::string_view query, const MemoryReserver& reserve = nullptr) const;
  // The environment record as JSON text.
  errs::Result<std::string> findEnv() const;

  config::Config* cfg = nullptr;
  lumber::Logger* logger = nullptr;
  core::Context ctx;  // the server's: ends when it stops
  // The target directory, resolved once at start: the settings record is
  // shared by every request and resolving writes into it.
  errs::Result<std::string> target;
  Components::FindEnvFunc findEnvScan;
};

TestDiscoveryController NewTestDiscoveryController(config::Config* cfg, lumber::Logger* logger,
                                                   const core::Context& ctx, errs::Result<std::string> target,
                                                   const Components& components);

}  // namespace cindral::server::apis::test
