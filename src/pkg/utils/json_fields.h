// Reading the service's JSON objects into our records: a member is found by
// its exact name first, then without regard to case; unknown members are
// ignored, missing ones leave the field as it is; a member of the wrong JSON
// type fails the whole record. Include only from .cpp files (nlohmann-json).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "pkg/utils/json_integer.h"
#include "pkg/utils/service_time.h"

namespace cindral::utils {

class JsonFields {
 public:
  explicit JsonFields(const nlohmann::json& obj) : obj_(obj), ok_(obj.is_object()) {
    if (!ok_) error_ = "json: cannot unmarshal " + std::string(obj.type_name()) + " into an object";
  }

  bool ok() const { return ok_; }
  const std::string& error() const { return error_; }

  // The member named key, or nullptr (also for JSON null, which leaves the field).
  const nlohmann::json* Find(std::string_view key) const;

  JsonFields& Str(std::string_view key, std::string& out);
  JsonFields& Int(std::string_view key, std::int64_t& out);
  JsonFields& Bool(std::string_view key, bool& out);
  JsonFields& Time(std::string_view key, ServiceTime& out);
  JsonFields& Strings(std::string_view key, std::vector<std::string>& out);
  // For members handled by the caller: records the failure.
  void Fail(std::string_view key, std::string_view want);

 private:
  const nlohmann::json& obj_;
  bool ok_;
  std::string error_;
};

}  // namespace cindral::utils
