// Job secrets: checks that every secret a job file references is known to the
// service or to the job secrets file, and hands that file to the service
// (encrypted into the project, or as one secret of the job).
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "pkg/core/leftovers.h"
#include "pkg/errs/error.h"

namespace cindral::config {
struct Config;
}
namespace cindral::lumber {
class Logger;
}
namespace cindral::models {
struct BriselYamlConfig;
}

namespace cindral::secretsmanager {

// Where the encrypted job secrets go, below the target directory.
inline constexpr const char* kSecretsFolder = ".secrets";
inline constexpr const char* kSecretsFileName = "job_secrets.txt";
// The name under which the job's secrets are stored at the logistics service.
inline constexpr const char* kJobSecretPrefix = "CX_JOBID_";

// The loader's and the pipeline's view of the secrets manager.
class SecretsManagerI {
 public:
  virtual ~SecretsManagerI() = default;
  // Writes the job secrets file sealed with the job's key as
  // <target>/.secrets/job_secrets.txt.
  virtual errs::error PrepareEncryptedSecretsFile(const std::string& job_id, const std::string& secrets_file,
                                                  const std::string& user, const std::string& key,
                                                  const std::string& org_id, lumber::Logger* logger) = 0;
  // Removes what PrepareEncryptedSecretsFile left; failures are only logged.
  virtual void RemoveSecretsFile(lumber::Logger* logger) = 0;
  // Fails with "Invalid yaml content: Secret Key X not found in vault" when a
  // referenced secret is known neither to the service nor to secrets_file.
  virtual errs::error ValidateSecretsKey(const models::BriselYamlConfig& cfg, const std::string& secrets_file) = 0;
  // Hands the entries of secrets_file to the service as the job's secret.
  virtual errs::error SetSecretsFromFile(const std::string& job_id, const std::string& secrets_file,
                                         const std::string& env, const std::string& user, const std::string& key,
                                         const std::string& org_id, lumber::Logger* logger) = 0;
};

// A reply of the secret-list calls.
struct SecretList {
  std::vector<std::string> Names;
  int Status = 0;  // 0 when no reply came
  errs::error Err;
};

class SecretsManager : public SecretsManagerI {
 public:
  // cfg is held by reference and must outlive the manager.
  explicit SecretsManager(config::Config& cfg) : Cfg(&cfg) {}

  errs::error PrepareEncryptedSecretsFile(const std::string& job_id, const std::string& secrets_file,
                                          const std::string& user, const std::string& key, const std::string& org_id,
                                          lumber::Logger* logger) override;
  void RemoveSecretsFile(lumber::Logger* logger) override;
  errs::error ValidateSecretsKey(const models::BriselYamlConfig& cfg, const std::string& secrets_file) override;

  // Sends the entries of secrets_file to the logistics service as the job's
  // secret, unless the feature "job-secret-file" is on.
  errs::error SetSecretsFromFile(const std::string& job_id, const std::string& secrets_file, const std::string& env,
                                 const std::string& user, const std::string& key, const std::string& org_id,
                                 lumber::Logger* logger) override;

  // The secret names known to the service: by project and name (by_name), or
  // every secret of the user.
  SecretList GetAllSecretsFromTovald(const std::string& project_id, bool by_name,
                                     const std::vector<std::string>& names);

  // ---- Steps, public for tests ----
  // The names the record references, each once.
  errs::Result<std::vector<std::string>> getSecretsFromYamlConfig(const models::BriselYamlConfig& cfg);
  // The names known to the service, with the fall-back requests: the reply
  // whose list counts (a refused one gives no names).
  errs::Result<SecretList> getSecretsFromTovald(const std::string& project_id,
                                                const std::vector<std::string>& names);
  errs::Result<std::map<std::string, std::string>> readSecretsFile(const std::string& path);
  errs::error setJobSecretsInLogistic(const std::string& env, const std::string& job_id, const std::string& secret,
                                      const std::string& user, const std::string& key, const std::string& org_id,
                                      lumber::Logger* logger);

  config::Config* Cfg;

 private:
  // The encrypted file, and the folder when PrepareEncryptedSecretsFile made
  // it: removed after the upload, and with a forced end of the process too
  // (the folder only once empty).
  core::RemovedOnForcedEnd sealedOnForcedEnd_;
  core::RemovedOnForcedEnd folderOnForcedEnd_;
};

std::shared_ptr<SecretsManager> NewSecretsManager(config::Config& cfg);

// The names referenced in text ("${{ secrets.NAME }}"), each once, in order of first use.
std::vector<std::string> FindSecretReferences(const std::string& text);

}  // namespace cindral::secretsmanager
