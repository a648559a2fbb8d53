/*
 * Asks the job API to map an HTTP status and message to an application error code and message.
 * GetErrorMapping posts both to the error-mapping endpoint, decodes the JSON reply into
 * ErrorResponse and turns it into an AppErrorMapping. Every failure still yields a mapping: the
 * fallback code 5001 with the caller's status, paired with an error saying why.
 */
#include "shared/errormapping.h"

#include "pkg/gofmt/gofmt.h"
#include "pkg/utils/json_integer.h"
#include "pkg/utils/json_depth.h"
#include "shared/jsonclient.h"
#include "shared/logcore.h"
#include "shared/stackerr.h"

namespace cindral::errormapping {
namespace {

constexpr int kFallbackCode = 5001;
constexpr const char* kFallbackMessage = "Unknown Error";

// Keeps the caller's HTTP status, so the fallback still carries the status that was being mapped.
AppErrorMapping DefaultMapping(int status) { return NewAppErrorMapping(kFallbackCode, status, kFallbackMessage); }

// The reply record: "http_error_code", "application_error_message", "application_error_code".
struct ErrorResponse {
  int HTTPStatusCode = 0;
  std::string AppErrMsg;
  int AppErrCode = 0;
};

errs::Result<ErrorResponse> DecodeErrorResponse(const nlohmann::json& j) {
  try {
    ErrorResponse r;
    // A null reply decodes to the all-zero record, not an error.
    if (j.is_null()) return r;
    if (!j.is_object()) return errs::Fail(errs::New("cannot decode a JSON " + std::string(j.type_name()) +
                                                    " into an error mapping"));
    // A missing or null key leaves out at 0; any value JsonInteger rejects becomes an unmarshal
    // error naming the key.
    auto integer = [&j](const char* key, int& out) -> errs::error {
      auto it = j.find(key);
      if (it == j.end() || it->is_null() || utils::JsonInteger(*it, out)) return nullptr;
      return errs::New(gofmt::Sprintf("%s: cannot unmarshal %s %s into an integer field", key,
                                      std::string(it->type_name()), utils::JsonForMessage(*it)));
    };
    if (auto err = integer("http_error_code", r.HTTPStatusCode)) return errs::Fail(err);
    if (auto it = j.find("application_error_message"); it != j.end() && !it->is_null()) {
      // A non-string message makes get throw, and the catch below turns that into the returned
      // error.
      r.AppErrMsg = it->get<std::string>();
    }
    if (auto err = integer("application_error_code", r.AppErrCode)) return errs::Fail(err);
    return r;
  } catch (const nlohmann::json::exception& e) {
    return errs::Fail(errs::New(e.what()));
  }
}

AppErrorMapping GetAppErrMapping(const ErrorResponse& r) {
  return NewAppErrorMapping(r.AppErrCode, r.HTTPStatusCode, r.AppErrMsg);
}

class ErrorMappingServiceImpl : public ErrorMappingService {
 public:
  ErrorMappingServiceImpl(std::shared_ptr<logcore::Logger> logger, std::shared_ptr<jsonclient::Client> client,
                          std::string tovald_host)
      : logger_(std::move(logger)), httpClient_(std::move(client)), tovaldHost_(std::move(tovald_host)) {}

  MappingResult GetErrorMapping(const core::Context& ctx, const std::string& user, const std::string& key,
                                const std::string& token, int http_status,
                                const std::string& http_message) override {
    // A manager whose client could not be built ends up here on every call.
    if (!httpClient_) return {DefaultMapping(http_status), errors::Newf("failed to create request: %v", "no client")};
    std::string url = gofmt::Sprintf("%s/v1.0/error-mapping", tovaldHost_);
    nlohmann::json body = {{"http_error_code", http_status}, {"http_error_message", http_message}};
    auto req = httpClient_->NewRequest(ctx, "POST", url, body);
    if (!req) {
      if (logger_) logger_->Debugf("Error creating request: %v", req.error());
      return {DefaultMapping(http_status), errors::Newf("failed to create request: %v", req.error())};
    }
    req->Headers.Set("Content-Type", "application/json");
    req->Headers.Set("Accept", "application/json");
    // A bearer token, when given, wins over basic auth with user and key.
    if (!token.empty()) jsonclient::SetBearerToken(*req, token);
    else req->SetBasicAuth(user, key);

    nlohmann::json reply;
    auto res = httpClient_->Do(*req, &reply);
    errs::error err = res.Err;
    ErrorResponse decoded;
    // res.Err already covers transport failures and every status CheckResponse rejects, so the
    // reply is decoded only after a status it accepts.
    if (!err) {
      auto d = DecodeErrorResponse(reply);
      if (d) decoded = *d;
      else err = d.error();
    }
    if (err) {
      if (logger_) logger_->Errorf("API request failed: %v", err);
      return {DefaultMapping(http_status), errors::Newf("API request failed: %v", err)};
    }
    int status = res.Response->Response.StatusCode;
    // Only 200 counts: a 201 or 202 with a JSON body decodes, yet still returns the fallback.
    if (status == 200) return {GetAppErrMapping(decoded), nullptr};
    return {DefaultMapping(http_status), errors::Newf("unexpected status code: %d", status)};
  }

 private:
  std::shared_ptr<logcore::Logger> logger_;
  std::shared_ptr<jsonclient::Client> httpClient_;
  std::string tovaldHost_;
};

}  // namespace

// For the fallback this gives "5001 - Unknown Error".
std::string AppErrorMapping::Text() const { return gofmt::Sprintf("%d - %s", AppErrCode, AppErrMsg); }

AppErrorMapping NewAppErrorMapping(int app_err_code, int http_status_code, std::string app_err_msg) {
  return AppErrorMapping(app_err_code, http_status_code, std::move(app_err_msg));
}

std::shared_ptr<ErrorMappingService> ErrorMappingManager(std::shared_ptr<logcore::Logger> logger,
                                                         std::string tovald_host) {
  auto client = jsonclient::NewClient();
  // When NewClient fails, the service is built with a null client instead of failing here.
  return std::make_shared<ErrorMappingServiceImpl>(std::move(logger), client ? *client : nullptr,
                                                   std::move(tovald_host));
}

}  // namespace cindral::errormapping
