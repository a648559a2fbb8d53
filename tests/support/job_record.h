// A job record decoded from YAML text for a test, failing the test when the
// text does not decode.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "pkg/core/models/codec.h"
#include "pkg/core/models/job_record.h"

namespace cindral::testsupport {

inline models::BriselYamlConfig DecodeJobRecord(const std::string& text) {
  models::BriselYamlConfig rec = models::NewBriselYamlConfig();
  auto err = models::DecodeYamlInto(text, rec);
  EXPECT_FALSE(err) << err.Text();
  return rec;
}

}  // namespace cindral::testsupport
