// The error-mapping client: asks the job API to translate an HTTP status and
// message into the application's error code and message.
#pragma once

#include <memory>
#include <string>

#include "pkg/core/context.h"
#include "pkg/errs/error.h"

namespace cindral::logcore {
class Logger;
}

namespace cindral::errormapping {

// An application error mapping; as an error its text is "%d - %s" of code and message.
class AppErrorMapping : public errs::IError {
 public:
  AppErrorMapping() = default;
  AppErrorMapping(int app_err_code, int http_status_code, std::string app_err_msg)
      : AppErrCode(app_err_code), HTTPStatusCode(http_status_code), AppErrMsg(std::move(app_err_msg)) {}
  std::string Text() const override;
  int GetAppErrCode() const { return AppErrCode; }

  int AppErrCode = 0;
  int HTTPStatusCode = 0;
  std::string AppErrMsg;
};

AppErrorMapping NewAppErrorMapping(int app_err_code, int http_status_code, std::string app_err_msg);

// Always a mapping; Err set means the mapping is the fallback (5001, "Unknown Error").
struct MappingResult {
  AppErrorMapping Mapping;
  errs::error Err;
};

class ErrorMappingService {
 public:
  virtual ~ErrorMappingService() = default;
  virtual MappingResult GetErrorMapping(const core::Context& ctx, const std::string& user, const std::string& key,
                                        const std::string& token, int http_status,
                                        const std::string& http_message) = 0;
};

// tovald_host: the job API base URL of the run's environment.
std::shared_ptr<ErrorMappingService> ErrorMappingManager(std::shared_ptr<logcore::Logger> logger,
                                                         std::string tovald_host);

}  // namespace cindral::errormapping
