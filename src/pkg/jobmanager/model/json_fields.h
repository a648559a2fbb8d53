// The job records read the service's JSON objects through the shared reader.
// Include only from .cpp files (nlohmann-json).
#pragma once

#include "pkg/utils/json_fields.h"

namespace cindral::jobmanager::model {

using utils::JsonFields;

}  // namespace cindral::jobmanager::model
