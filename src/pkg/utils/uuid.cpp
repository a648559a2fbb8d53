#include "pkg/utils/uuid.h"

#include <uuid/uuid.h>

namespace cindral::utils {

std::string NewUUID() {
  uuid_t id;
  uuid_generate_random(id);
  char text[37];
  uuid_unparse_lower(id, text);
  return text;
}

}  // namespace cindral::utils
