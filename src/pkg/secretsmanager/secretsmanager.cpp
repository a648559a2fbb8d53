/*
 * Checks and ships the secrets a job refers to. ValidateSecretsKey turns the job config into JSON,
 * collects the distinct names found in ${{ ... }} references, and checks each against the names
 * the service lists plus the names in an optional .env file. SetSecretsFromFile sends the .env
 * entries to the service as one JSON object under the job's secret key unless its feature flag is
 * on. PrepareEncryptedSecretsFile encrypts the raw file with a derived key and writes it below the
 * target directory, keeping removal handles that RemoveSecretsFile on the same object uses to take
 * away only what that call made.
 */
#include "pkg/utils/urlescape.h"
#include "pkg/secretsmanager/secretsmanager.h"

#include <re2/re2.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

#include "config/config.h"
#include "pkg/aesencryption/aesencryption.h"
#include "pkg/core/models/codec.h"
#include "pkg/errs/errs.h"
#include "pkg/featureflags/featureflags.h"
#include "pkg/global/global.h"
#include "pkg/gofmt/gofmt.h"
#include "pkg/lumber/logger.h"
#include "pkg/secretsmanager/dotenv.h"
#include "pkg/utils/httpclient/httpclient.h"
#include "platform/file_mode.h"
#include "platform/process.h"
#include "platform/unique_fd.h"

namespace cindral::secretsmanager {
namespace fs = std::filesystem;

namespace {

constexpr auto kTimeout = std::chrono::seconds(60);
constexpr std::string_view kFeatureJobSecretFile = "job-secret-file";

// A dollar sign, two braces, optional blanks, exactly one character, "secrets.",
// the shortest name, optional blanks and two closing braces.
const RE2& ReferencePattern() {
  static const RE2 re(R"(\$\{\{\s*.secrets\.(.*?)\s*\}\})");
  return re;
}

// The list reply: {"status": text, "data": [text...]}, member names in any case.
errs::Result<std::vector<std::string>> DecodeList(const std::string& body) {
  try {
    auto j = nlohmann::json::parse(body);
    std::vector<std::string> names;
    // A JSON null body gives no names; any body that is not an object is an error.
    if (j.is_null()) return names;
    if (!j.is_object()) {
      return errs::Fail(errs::New("json: cannot unmarshal " + std::string(j.type_name()) + " into the secret list"));
    }
    // Member names are matched in any case. "status" is only type-checked. A later "data" replaces
    // an earlier one, and null items become empty names: {"Data":["a",null]} gives "a" and "".
    for (const auto& [member, value] : j.items()) {
      std::string lower;
      for (char c : member) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (lower == "status") {
        if (!value.is_null() && !value.is_string()) {
          return errs::Fail(errs::New("json: cannot unmarshal " + std::string(value.type_name()) +
                                      " into the field status of type string"));
        }
      } else if (lower == "data") {
        names.clear();
        if (value.is_null()) continue;
        if (!value.is_array()) {
          return errs::Fail(errs::New("json: cannot unmarshal " + std::string(value.type_name()) +
                                      " into the field data of type []string"));
        }
        for (const auto& item : value) {
          if (item.is_null()) {
            names.emplace_back();
          } else if (item.is_string()) {
            names.push_back(item.get<std::string>());
          } else {
            return errs::Fail(errs::New("json: cannot unmarshal " + std::string(item.type_name()) +
                                        " into the field data of type string"));
          }
        }
      }
    }
    return names;
  } catch (const std::exception& e) {
    // Parse errors come back as the parser's message.
    return errs::Fail(errs::New(e.what()));
  }
}

}  // namespace

std::shared_ptr<SecretsManager> NewSecretsManager(config::Config& cfg) { return std::make_shared<SecretsManager>(cfg); }

// Names keep the order of their first appearance and duplicates are dropped: "${{ .secrets.A }}
// ${{ .secrets.A }}" gives just "A".
std::vector<std::string> FindSecretReferences(const std::string& text) {
  std::vector<std::string> names;
  std::set<std::string> seen;
  re2::StringPiece input(text);
  std::string name;
  while (RE2::FindAndConsume(&input, ReferencePattern(), &name)) {
    if (seen.insert(name).second) names.push_back(name);
  }
  return names;
}

// References are searched in the JSON text of the whole config, not in the job file as written.
errs::Result<std::vector<std::string>> SecretsManager::getSecretsFromYamlConfig(const models::BriselYamlConfig& cfg) {
  auto json = models::ToJson(cfg);
  if (!json) return errs::Fail(json.error());
  return FindSecretReferences(*json);
}

SecretList SecretsManager::GetAllSecretsFromTovald(const std::string& project_id, bool by_name,
                                                   const std::vector<std::string>& names) {
  SecretList out;
  const std::string base = global::Lookup(global::LogisticsBaseURL(), Cfg->Env);
  std::string url;
  // By name, only the listed secrets are asked for: project "p", names A and B, user "u" give
  // "?projectId=p&secretKey=A&secretKey=B&username=u". Otherwise the whole list for the user is
  // asked for.
  if (by_name) {
    // Keys in ascending order: projectId, secretKey, username.
    std::vector<std::string> parts;
    if (!project_id.empty()) parts.push_back("projectId=" + utils::QueryEscape(project_id));
    for (const auto& n : names) parts.push_back("secretKey=" + utils::QueryEscape(n));
    if (!Cfg->User.empty()) parts.push_back("username=" + utils::QueryEscape(Cfg->User));
    url = base + "/v1.0/all-secrets/list";
    for (size_t i = 0; i < parts.size(); ++i) url += (i == 0 ? "?" : "&") + parts[i];
  } else {
    url = base + "/v1.0/secrets/list/" + utils::PathEscape(Cfg->User);
  }
  // The empty base is checked after the URL is built so that the message can show it.
  if (base.empty()) {
    out.Err = errs::ErrURLParse(gofmt::Sprintf("parse %q: empty base url for environment %q", url, Cfg->Env));
    return out;
  }

  httpclient::Request req;
  req.Method = "GET";
  req.URL = url;
  req.SetBasicAuth(Cfg->User, Cfg->Key);
  req.Headers.Set("Content-Type", "application/json");
  auto res = httpclient::GetRetriableClient(kTimeout)->Do(req);
  if (!res) {
    // The transport error itself is not kept; the host error names the redacted URL.
    out.Err = errs::ErrHTTPHost(global::kLogisticsHostLabel, httpclient::RedactURL(url), Cfg->Env);
    return out;
  }
  out.Status = res->StatusCode;
  // Only 404 is a failure by status here; Status is recorded for every reply.
  if (res->StatusCode == 404) {
    out.Err = errs::New(gofmt::Sprintf("secrets not found, status code: %d", 404));
    return out;
  }
  // Any other reply, a refusal too, is read as a list: a refused request whose
  // body is a JSON object gives no names. Whether that matters is up to the
  // caller (a job that references no secret needs none).
  auto decoded = DecodeList(res->Body);
  if (!decoded) {
    out.Err = errs::ErrJSONUnmarshal(decoded.error());
    return out;
  }
  out.Names = std::move(*decoded);
  return out;
}

errs::Result<SecretList> SecretsManager::getSecretsFromTovald(const std::string& project_id,
                                                             const std::vector<std::string>& names) {
  // The by-name list counts only when it gives names. Otherwise the full list is tried; if that
  // fails and the first call got 404, the full list is asked once more and that answer decides.
  // Any other failure returns the second call's error.
  SecretList first = GetAllSecretsFromTovald(project_id, true, names);
  if (!first.Err && !first.Names.empty()) return first;
  SecretList second = GetAllSecretsFromTovald(project_id, false, names);
  if (!second.Err) return second;
  if (first.Status == 404) {
    SecretList third = GetAllSecretsFromTovald(project_id, false, names);
    if (third.Err) return errs::Fail(third.Err);
    return third;
  }
  return errs::Fail(second.Err);
}

errs::Result<std::map<std::string, std::string>> SecretsManager::readSecretsFile(const std::string& path) {
  return ReadDotEnvFile(path);
}

errs::error SecretsManager::ValidateSecretsKey(const models::BriselYamlConfig& cfg, const std::string& secrets_file) {
  auto referenced = getSecretsFromYamlConfig(cfg);
  if (!referenced) return referenced.error();
  auto known_list = getSecretsFromTovald(cfg.Project.ID, *referenced);
  if (!known_list) return known_list.error();
  std::set<std::string> known(known_list->Names.begin(), known_list->Names.end());
  if (!secrets_file.empty()) {
    auto entries = readSecretsFile(secrets_file);
    if (!entries) return entries.error();
    // Names from the file count as known; their values are ignored here.
    for (const auto& [name, value] : *entries) known.insert(name);
  }
  for (const auto& name : *referenced) {
    if (known.contains(name)) continue;
    std::string text = "Secret Key " + name + " not found in vault";
    // A refused list says nothing about the secret itself; say so.
    const int status = known_list->Status;
    // e.g. status 403 appends "(the service refused the secret list with status 403)"; a 2xx list
    // adds nothing.
    if (status < 200 || status > 299) {
      text += gofmt::Sprintf(" (the service refused the secret list with status %d)", status);
    }
    return errs::ErrYmlVal(text);
  }
  return {};
}

errs::error SecretsManager::SetSecretsFromFile(const std::string& job_id, const std::string& secrets_file,
                                               const std::string& env, const std::string& user,
                                               const std::string& key, const std::string& org_id,
                                               lumber::Logger* logger) {
  // With the flag on, the file is not even read.
  if (featureflags::IsEnabled(kFeatureJobSecretFile)) return {};
  auto entries = readSecretsFile(secrets_file);
  if (!entries) {
    if (logger) logger->Errorf("Error while reading file %v", entries.error());
    return entries.error();
  }
  // An empty file sends nothing and succeeds.
  if (entries->empty()) return {};
  // std::map keeps the names in ascending byte order.
  nlohmann::ordered_json object = nlohmann::ordered_json::object();
  for (const auto& [name, value] : *entries) object[name] = value;
  std::string secret;
  try {
    // Bytes that are not valid UTF-8 are replaced instead of making dump throw.
    secret = object.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  } catch (const std::exception& e) {
    return errs::New(e.what());
  }
  if (auto err = setJobSecretsInLogistic(env, job_id, secret, user, key, org_id, logger)) {
    if (logger) logger->Errorf("Error while setting secrets %v", err);
    return err;
  }
  return {};
}

errs::error SecretsManager::setJobSecretsInLogistic(const std::string& env, const std::string& job_id,
                                                    const std::string& secret, const std::string& user,
                                                    const std::string& key, const std::string& org_id,
                                                    lumber::Logger* logger) {
  nlohmann::ordered_json payload;
  payload["orgId"] = org_id;
  // The secret key is the prefix followed by the job id; entityId carries the same job id.
  payload["secretKey"] = std::string(kJobSecretPrefix) + job_id;
  payload["secretValue"] = secret;
  payload["username"] = user;
  payload["type"] = "user-project";
  payload["entityId"] = job_id;

  httpclient::Request req;
  req.Method = "PUT";
  req.URL = global::Lookup(global::LogisticsBaseURL(), env) + "/v1.0/secrets/create";
  try {
    req.Body = payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  } catch (const std::exception& e) {
    return errs::New(e.what());
  }
  req.SetBasicAuth(user, key);
  auto res = httpclient::GetRetriableClient(kTimeout)->Do(req);
  if (!res) {
    if (logger) logger->Errorf("error occurred while calling logistic %v", res.error());
    return res.error();
  }
  // Only 200 counts as success; any other status is logged with its body.
  if (res->StatusCode == 200) return {};
  if (logger) logger->Errorf("response status is %+v, body: %+v", res->StatusCode, res->Body);
  return errs::New("not able to set secrets");
}

errs::error SecretsManager::PrepareEncryptedSecretsFile(const std::string& job_id, const std::string& secrets_file,
                                                        const std::string& user, const std::string& key,
                                                        const std::string& org_id, lumber::Logger* logger) {
  std::string plain;
  {
    std::error_code ec;
    if (fs::is_directory(secrets_file, ec)) {
      auto err = errs::New("read " + secrets_file + ": is a directory");
      if (logger) logger->Errorf("Error while reading file %v", err);
      return err;
    }
    std::ifstream in(secrets_file, std::ios::binary);
    std::ostringstream buf;
    if (in) buf << in.rdbuf();
    // An unopenable or unreadable file gives the system's message for errno.
    if (!in || in.bad()) {
      auto err = errs::New("open " + secrets_file + ": " + std::strerror(errno));
      if (logger) logger->Errorf("Error while reading file %v", err);
      return err;
    }
    plain = buf.str();
  }
  // The encryption key is derived from the job id, user, key and org id.
  std::string derived = aesencryption::DeriveKey({job_id, user, key, org_id});
  auto sealed = aesencryption::Encrypt(derived, plain);
  if (!sealed) {
    if (logger) logger->Errorf("Error while encrypting secrets %v", sealed.error());
    return sealed.error();
  }

  const fs::path folder = fs::path(Cfg->TargetDirectory) / kSecretsFolder;
  const fs::path file = folder / kSecretsFileName;
  auto fail = [&](const char* what, errs::error err) {
    if (logger) logger->Errorf(what, err);
    return err;
  };
  auto sysError = [](const std::string& op, const fs::path& path, int e) {
    return errs::New(op + " " + path.string() + ": " + std::strerror(e));
  };
  // Failing to open the target directory is reported as a failed mkdir of the secrets folder.
  platform::UniqueFd target(::open(Cfg->TargetDirectory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (target.get() < 0) return fail("Error while creating file %v", sysError("mkdir", folder, errno));
  // A folder made here is this run's to take away again, once empty; one
  // that was there stays. Either is entered only as a folder, never through
  // a link.
  // Registered from the moment it exists, so a stop never leaves it behind.
  auto madeFolder = core::MakeFolderRemovedOnForcedEnd(target.get(), kSecretsFolder, folder.string(), 0755);
  if (!madeFolder) return fail("Error while creating file %v", madeFolder.error());
  // made is true only when this call created the folder; otherwise folderOnForcedEnd_ keeps
  // whatever it held.
  const bool made = static_cast<bool>(*madeFolder);
  if (made) folderOnForcedEnd_ = std::move(*madeFolder);
  // O_NOFOLLOW refuses a link in place of the folder.
  platform::UniqueFd dir(::openat(target.get(), kSecretsFolder, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (dir.get() < 0) return fail("Error while creating file %v", sysError("open", folder, errno));

  // Registered from the moment it exists, so a half-written file goes too.
  auto created = core::CreateFileRemovedOnForcedEnd(dir.get(), kSecretsFileName, file.string(), 0644, true);
  if (!created) return fail("Error while writing file %v", created.error());
  // The removal handle is stored before writing, so a failed write below still leaves the file
  // removable.
  sealedOnForcedEnd_ = std::move(created->removal);
  if (!platform::WriteAll(created->Fd(), *sealed)) return fail("Error while writing file %v", sysError("write", file, errno));
  // An older file emptied here may carry wider permissions than a new one.
  if (::fchmod(created->Fd(), static_cast<mode_t>(platform::UnderCreationMask(0644))) != 0) {
    return fail("Error while writing file %v", sysError("chmod", file, errno));
  }
  // An error from Close is reported as a failed close of the file.
  if (const int e = created->Close()) return fail("Error while writing file %v", sysError("close", file, e));
  if (logger) logger->Infof("Encrypted secrets file created at %s", file.string());
  return {};
}

void SecretsManager::RemoveSecretsFile(lumber::Logger* logger) {
  // Only what this run made goes: its encrypted file, then the folder when
  // this run made it and nothing of the project's own is in it; each only
  // while its name still names it.
  for (core::RemovedOnForcedEnd* made : {&sealedOnForcedEnd_, &folderOnForcedEnd_}) {
    if (!*made) continue;
    if (auto err = made->Remove()) {
      if (logger) logger->Errorf("Error while removing secrets file %v", err);
      return;
    }
  }
}

}  // namespace cindral::secretsmanager
