/*
 * Checks a region configuration against the queue listing the service returns, and fills in the
 * names that listing gives. Validate applies defaults, checks the entries among themselves,
 * fetches the listing, then gives each VM entry its queue name and the storage entry its storage
 * name. The listing is read as data[platform][region][os] for a queue and
 * data[platform][region]["storage"] for a storage name. Platform and OS are looked up trimmed and
 * lowercased.
 */
#include "pkg/regionmanager/region.h"

#include <algorithm>
#include <cctype>
#include <nlohmann/json.hpp>

#include "config/config.h"
#include "pkg/errs/errs.h"
#include "pkg/global/global.h"
#include "pkg/gofmt/gofmt.h"
#include "pkg/lumber/logger.h"
#include "pkg/utils/httpclient/httpclient.h"

namespace cindral::regionmanager {
namespace {

using nlohmann::json;

std::string TrimLower(const std::string& s) {
  // Only ASCII whitespace is trimmed, and an all-whitespace string gives "".
  auto b = s.find_first_not_of(" \t\r\n\v\f");
  if (b == std::string::npos) return "";
  auto e = s.find_last_not_of(" \t\r\n\v\f");
  std::string out = s.substr(b, e - b + 1);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// The member key of obj when it holds an object; null otherwise (a reply of
// another shape counts as not listing it).
const json* Object(const json& obj, const std::string& key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_object()) return nullptr;
  return &*it;
}

const std::string* Text(const json& obj, const std::string& key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return nullptr;
  return it->get_ptr<const std::string*>();
}

errs::error validateRegionQueue(const json& data, std::vector<VMConfig>& vms) {
  for (auto& vm : vms) {
    // A VM's region key is looked up exactly as written while platform and OS are normalized, so
    // region "EastUS" does not match a listed "eastus".
    const json* platform = Object(data, TrimLower(vm.Platform));
    if (!platform) return errs::New(gofmt::Sprintf("platform %s is not supported for region config", vm.Platform));
    const json* region = Object(*platform, vm.Region);
    if (!region) {
      return errs::New(gofmt::Sprintf("region %s is not supported for platform %s", vm.Region, vm.Platform));
    }
    const std::string* queue = Text(*region, TrimLower(vm.OS));
    if (!queue) return errs::New(gofmt::Sprintf("os %s is not supported for region %s", vm.OS, vm.Region));
    std::string name = *queue;
    constexpr std::string_view kFifo = ".fifo";
    // A ".fifo" suffix is dropped, so a listed "jobs-linux.fifo" becomes "jobs-linux". When a
    // later entry fails, the entries before it keep the names already set.
    if (name.ends_with(kFifo)) name.resize(name.size() - kFifo.size());
    vm.QueueName = std::move(name);
  }
  return nullptr;
}

errs::error validateStorageRegion(const json& data, Config& rc) {
  auto& st = rc.Storage;
  if (!st.Enabled) {
    // A disabled storage entry is cleared entirely and never looked up.
    st.reset();
    return nullptr;
  }
  std::string region = TrimLower(st.Region);
  if (region.empty()) return errs::New("storage region is empty");
  const json* platform = Object(data, TrimLower(st.Platform));
  // A platform the listing does not name is passed without a lookup, and Name keeps its earlier
  // value.
  if (!platform) return nullptr;
  const json* reg = Object(*platform, region);
  if (!reg) return errs::New(gofmt::Sprintf("region %s is not supported for platform %s", region, st.Platform));
  const std::string* name = Text(*reg, "storage");
  if (!name) return errs::New(gofmt::Sprintf("storage is not supported for region %s", region));
  st.Name = *name;
  return nullptr;
}

}  // namespace

Region::Region(const config::Config& cfg, lumber::Logger* logger, std::shared_ptr<httpclient::HTTPClient> client)
    : cfg_(&cfg), logger_(logger), client_(std::move(client)) {}

void Region::setDefaults(Config& rc) const {
  for (auto& vm : rc.VM) {
    if (vm.Platform.empty()) vm.Platform = "azure";
  }
  // The storage platform is set to "azure" even when another value was given, while a VM keeps any
  // platform it names.
  rc.Storage.Platform = "azure";
}

errs::error Region::validateBasicConfig(const Config& rc) const {
  for (std::size_t i = 0; i < rc.VM.size(); ++i) {
    const auto& vm = rc.VM[i];
    if (vm.Region.empty()) return errs::New("region is empty");
    if (vm.OS.empty()) return errs::New("OS is empty");
    // OS names are compared exactly, so "linux" and "Linux" are not duplicates; the on-premises
    // refusal comes only after every entry passes.
    for (std::size_t j = 0; j < i; ++j) {
      if (rc.VM[j].OS == vm.OS) return errs::New(gofmt::Sprintf("duplicate OS %s found in region config", vm.OS));
    }
  }
  if (global::IsOnPrem) return errs::New("region config is not supported in on-premises environment");
  return nullptr;
}

errs::error Region::Validate(const core::Context& ctx, Config& rc) {
  setDefaults(rc);
  // Defaults are applied even when there is nothing to check.
  if (rc.VM.empty() && !rc.Storage.Enabled) return nullptr;
  if (auto err = validateBasicConfig(rc)) {
    return errs::Wrap("error validating region config: " + err.Text(), err);
  }
  if (logger_) {
    std::string listed;
    for (const auto& vm : rc.VM) listed += vm.toString() + ", ";
    logger_->Debugf("Region Config provided: %s. Validating it...", listed);
  }

  std::string base = global::Lookup(global::TovaldBaseURL(), cfg_->Env);
  if (base.empty()) return errs::ErrInvalidEnv;
  httpclient::Request req;
  req.Method = "GET";
  req.URL = base + kQueuesPath;
  req.Ctx = ctx;
  req.Headers.Set("Content-Type", "application/json");
  req.SetBasicAuth(cfg_->User, cfg_->Key);
  auto resp = client_->Do(req);
  if (!resp) return resp.error();

  const errs::error noQueues = errs::New("failed to fetch region queue. Please try again later or remove region config");
  // A non-200 status, a body that is not an object and a missing "data" object all give the same
  // retry message.
  if (resp->StatusCode != 200) return noQueues;
  json data;
  try {
    auto j = json::parse(resp->Body);
    if (!j.is_object()) return noQueues;
    auto it = j.find("data");
    if (it == j.end() || !it->is_object()) return noQueues;
    data = std::move(*it);
  } catch (const json::exception&) {
    return noQueues;
  }

  // Queues are filled before storage is checked, so a storage failure still leaves the VM queue
  // names set.
  if (auto err = validateRegionQueue(data, rc.VM)) return err;
  if (auto err = validateStorageRegion(data, rc)) return err;
  if (logger_) logger_->Debugf("Region config validated successfully");
  return nullptr;
}

}  // namespace cindral::regionmanager
