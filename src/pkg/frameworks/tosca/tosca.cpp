/*
 * Completes a Tosca job's project settings before the job goes up. Setup checks the job file's
 * Tosca arguments first. When the db type or the connection string is missing, it finds a ".tws"
 * workspace file under the working directory. It then reads the db type, and the connection string
 * when the db came from the workspace, out of that file's XML. Last, it gives the project a new
 * UUID branch prefix, but only when the db is mssql or oracle. setTWSFile has to run before
 * setDBConfigs, because the XML readers parse the path it stores.
 */
#include "pkg/frameworks/tosca/tosca.h"

#include <filesystem>
#include <pugixml.hpp>

#include "config/config.h"
#include "pkg/errs/errs.h"
#include "pkg/global/global.h"
#include "pkg/gofmt/gofmt.h"
#include "pkg/lumber/logger.h"
#include "pkg/utils/utils.h"
#include "pkg/utils/uuid.h"
#include "pkg/utils/xml_strict.h"

namespace cindral::tosca {
namespace {

// In these paths "//" allows any depth between steps, and select_node takes the first match in
// document order.
constexpr std::string_view kRepoClassPath = "TCWorkspace//CommonRepository//RepoClass";
constexpr std::string_view kConnectionDataPath = "TCWorkspace//CommonRepository//ConnectionData";

// The comparison is exact and case-sensitive, so "MSSQL" is not supported.
bool SupportedDB(std::string_view db) { return db == "mssql" || db == "oracle"; }

// The text of every character-data node below node, in document order. The
// walk keeps its place in the tree itself, not on the stack: a workspace
// file may nest elements as deep as its size allows.
std::string WorkspaceInnerText(const pugi::xml_node& node) {
  std::string out;
  pugi::xml_node cur = node.first_child();
  while (cur) {
    if (cur.type() == pugi::node_pcdata || cur.type() == pugi::node_cdata) out += cur.value();
    // Only elements that have children are descended into; text nodes were already appended above.
    // For example, <RepoClass>ms<b>sql</b></RepoClass> yields "mssql".
    if (cur.type() == pugi::node_element && cur.first_child()) {
      cur = cur.first_child();
      continue;
    }
    while (cur != node && !cur.next_sibling()) cur = cur.parent();
    if (cur == node) break;
    cur = cur.next_sibling();
  }
  return out;
}

}  // namespace

toscaFrameWork::toscaFrameWork(models::Framework* framework, lumber::Logger* logger, std::string cwd,
                               models::BriselYamlConfig* ymlCfg)
    : framework(framework), logger(logger), cwd(std::move(cwd)), ymlCfg(ymlCfg) {}

errs::error toscaFrameWork::Validate(const core::Context&) {
  // Unlike the xcui builder, the value's Type is not checked before it is read as a bool.
  if (ymlCfg->Appium.GetBoolValue()) return errs::New("appium framework not supported for tosca framework");
  return nullptr;
}

errs::error toscaFrameWork::Setup(const core::Context&, const std::string&) {
  // validateYaml must come first, because the next line dereferences ToscaArgs, which it checks
  // for null.
  if (auto err = validateYaml()) return errs::New(gofmt::Sprintf("yaml validation failed: %v", err));
  models::ToscaProject& project = framework->ToscaArgs->Project;
  // The workspace file is searched for only when one of the two values is missing. When both are
  // given, twsFilePath stays "".
  if (project.ConnectionString.empty() || project.DB.empty()) {
    if (auto err = setTWSFile()) return err;
  }
  if (auto err = setDBConfigs()) return err;
  // A db type taken from the workspace that is not supported was already rejected in setDBConfigs,
  // so only an unsupported type given by the job file reaches the log below.
  if (SupportedDB(project.DB)) {
    project.BranchPrefix = utils::NewUUID();
    return nullptr;
  }
  if (logger) {
    logger->Errorf("%s db type is not supported. Please provide one of: %s | %s", project.DB, "oracle", "mssql");
  }
  return errs::New("unsupported db type");
}

errs::error toscaFrameWork::validateYaml() {
  if (!framework->ToscaArgs) return errs::New("missing tosca args in yaml");
  const models::ToscaArgs& args = *framework->ToscaArgs;
  if (args.Project.User.empty()) return errs::New("missing project user in tosca args in yaml");
  if (args.DiscoveryObject.empty()) {
    return errs::New(gofmt::Sprintf("Discovery object not found in yaml. Please provide one of: \n%v\n%v\n",
                                    global::kExecutionList, global::kExecutionEntry));
  }
  return nullptr;
}

errs::error toscaFrameWork::setTWSFile() {
  auto found = findTwsFiles();
  if (!found) {
    if (logger) logger->ErrorPrettyf(found.error(), "error finding tws files");
    return found.error();
  }
  // findTwsFiles returns "" when it found no file, so an empty path means none.
  if (found->empty()) return errs::New("no tws file found");
  twsFilePath = *found;
  return nullptr;
}

// The first ".tws" path below the working directory, depth first with each
// folder's entries in lexical order; "" when there is none.
errs::Result<std::string> toscaFrameWork::findTwsFiles() {
  // The default is written back into the framework record, so later users of the record see cwd
  // too.
  if (framework->WorkingDirectory.empty()) framework->WorkingDirectory = cwd;
  // A relative working directory is the project's, wherever the client runs.
  std::filesystem::path root(framework->WorkingDirectory);
  // For example, with cwd "/home/p" and a working directory of "tests/../ws", the search root
  // becomes "/home/p/ws".
  if (root.is_relative() && !cwd.empty()) root = std::filesystem::path(cwd) / root;
  auto files = utils::FindFilesWithExt(root.lexically_normal().string(), ".tws");
  if (!files) return errs::Fail(files.error());
  return files->empty() ? std::string() : files->front();
}

errs::error toscaFrameWork::setDBConfigs() {
  models::ToscaProject& project = framework->ToscaArgs->Project;
  bool fromWorkspace = false;
  if (project.DB.empty()) {
    auto dbType = findRepoDBType();
    // The reader's own error is dropped here; only this generic message comes back.
    if (!dbType) return errs::New("error finding dbType");
    if (!SupportedDB(*dbType)) {
      return errs::New(gofmt::Sprintf("Support for %v DB type is not added yet. Please contact support.", *dbType));
    }
    project.DB = *dbType;
    fromWorkspace = true;
  }
  if (logger) logger->Debugf("\nWorkspace DB type: %v", project.DB);
  // A db named by the job file says nothing about the workspace's connection.
  if (fromWorkspace && project.ConnectionString.empty()) {
    auto connection = findConnectionString();
    if (!connection) return connection.error();
    project.ConnectionString = *connection;
  }
  return nullptr;
}

errs::Result<std::string> toscaFrameWork::findRepoDBType() {
  pugi::xml_document doc;
  // Each lookup reads and parses the workspace file again.
  if (auto err = getXMLNode(twsFilePath, doc)) return errs::Fail(err);
  pugi::xml_node node = doc.select_node(std::string(kRepoClassPath).c_str()).node();
  if (!node) return errs::Fail(errs::New("RepoClass not found in workspace file"));
  // The text is used untrimmed, so any whitespace around the type reaches SupportedDB's exact
  // comparison.
  return WorkspaceInnerText(node);
}

errs::Result<std::string> toscaFrameWork::findConnectionString() {
  pugi::xml_document doc;
  if (auto err = getXMLNode(twsFilePath, doc)) return errs::Fail(err);
  pugi::xml_node node = doc.select_node(std::string(kConnectionDataPath).c_str()).node();
  if (!node) return errs::Fail(errs::New("ConnectionData not found in workspace file"));
  return WorkspaceInnerText(node);
}

// Reads and parses the workspace file. Only the document itself is read: no
// DTD is processed and no entity is expanded.
errs::error toscaFrameWork::getXMLNode(const std::string& path, pugi::xml_document& doc) {
  auto text = utils::ReadRegularFile(path);
  if (!text) {
    if (logger) logger->Errorf("error occurred while reading build file %s, %v", path, text.error());
    return text.error();
  }
  return utils::ParseXMLStrict(*text, doc);
}

std::shared_ptr<core::FrameworkBuilder> NewToscaFrameworkBuilder(models::BriselYamlConfig& cfg,
                                                                 config::Config* settings, lumber::Logger* logger) {
  std::string cwd;
  if (settings) {
    // When the target directory cannot be told, cwd stays empty and a relative working directory
    // is searched as it stands.
    if (auto dir = settings->GetTargetDirectory()) cwd = *dir;
  }
  return std::make_shared<toscaFrameWork>(&cfg.Framework, logger, std::move(cwd), &cfg);
}

core::ToscaBuilderFactory NewToscaBuilderFactory() {
  // The Framework argument is ignored; the builder always writes through cfg.Framework.
  return [](const models::Framework&, lumber::Logger* logger, models::BriselYamlConfig& cfg,
            const std::string& target_dir) -> std::shared_ptr<core::ToscaBuilder> {
    return std::make_shared<toscaFrameWork>(&cfg.Framework, logger, target_dir, &cfg);
  };
}

}  // namespace cindral::tosca
