// The project service's reply. Plain data; decoding comes with the project client.
#pragma once

#include <string>

#include "pkg/core/models/nested_records.h"

namespace cindral::models {

struct ProjectReponse {
  std::string Status;  // "status"
  Project Data;        // "data"
  std::string Error;   // "error", left out when empty
};

}  // namespace cindral::models
