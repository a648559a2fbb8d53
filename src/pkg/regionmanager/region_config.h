// The value of the job-file key "regionConfig": machine regions and the storage
// region of the job. Written either as a bare list of machine entries or as a
// mapping with "vm" and "storage".
#pragma once

#include <string>
#include <vector>

#include "yaml/fields.h"

namespace cindral::regionmanager {

struct VMConfig {
  std::string Region;
  std::string Platform;  // "azure" when empty
  std::string OS;
  std::string QueueName;  // filled from the service's queue list
  template <class V> static void Fields(V&& v) {
    v({"region", "Region"}, &VMConfig::Region);
    v({"platform", "Platform"}, &VMConfig::Platform);
    v({"os", "OS"}, &VMConfig::OS);
    v({"queueName", "QueueName"}, &VMConfig::QueueName);
  }
  // "Region: r, Platform: p, OS: o"
  std::string toString() const { return "Region: " + Region + ", Platform: " + Platform + ", OS: " + OS; }
  bool operator==(const VMConfig&) const = default;
};

struct StorageConfig {
  std::string Region;
  bool Enabled = false;
  std::string Name;
  std::string Platform;
  template <class V> static void Fields(V&& v) {
    v({"region"}, &StorageConfig::Region);
    v({"enabled"}, &StorageConfig::Enabled);
    v({"name"}, &StorageConfig::Name);
    v({"platform"}, &StorageConfig::Platform);
  }
  void reset() { *this = StorageConfig{}; }
  bool operator==(const StorageConfig&) const = default;
};

struct Config {
  std::vector<VMConfig> VM;
  StorageConfig Storage;
  template <class V> static void Fields(V&& v) {
    v({"vm"}, &Config::VM);
    v({"storage"}, &Config::Storage);
  }
  bool operator==(const Config&) const = default;
};

}  // namespace cindral::regionmanager
