// The project check of the job road.
#include "pkg/errs/errs.h"
#include "pkg/featureflags/featureflags.h"
#include "pkg/global/global.h"
#include "pkg/lumber/logger.h"
#include "pkg/core/pipeline/pipeline.h"

namespace cindral::core {
namespace {

// Feature flag key: when it is on, a project with no name takes the default project's name, and a
// 404 on a given ID tries linking to the centralized project.
constexpr const char* kCentralizedProjects = "mv_centralized_projects";
constexpr const char* kMatrixEnabled = "is_matrix_enabled";

// Either signal counts as not found: a 404 status, or an error matching ErrNotFound even when
// status stays 0.
bool NotFound(const errs::error& err, int status) { return status == 404 || errs::Is(err, errs::ErrNotFound); }

}  // namespace

// An ID from the job file wins, and its name and type are copied in. Otherwise a missing name is
// filled in, the type falls back to "custom", and the project is found or created by name.
errs::error Pipeline::ValidateAndCreateProject(models::Project& project, bool differential) {
  if (!project.ID.empty()) return handleProjectIDinYaml(project);
  const bool centralized = featureflags::IsEnabled(kCentralizedProjects);
  // With neither differential upload nor centralized projects, an empty name stays empty, and
  // handleProjectCreation returns without setting an ID.
  if (project.Name.empty() && (differential || centralized)) {
    if (centralized) {
      auto def = ProjectManager->GetDefaultProject(Ctx);
      if (!def) return def.error();
      project.Name = def->Name;
    } else {
      project.Name = "Default Project";
    }
  }
  if (project.Type.empty()) project.Type = "custom";
  return handleProjectCreation(project);
}

errs::error Pipeline::handleProjectIDinYaml(models::Project& project) {
  int status = 0;
  auto reply = ProjectManager->GetProject(Ctx, project.ID, "", "", status);
  if (!reply) {
    // Only a 404 while centralized projects are on leads to linking; every other failure is
    // returned unchanged.
    if (!featureflags::IsEnabled(kCentralizedProjects) || status != 404) return reply.error();
    Logger->Debugf("Project not found at tovald, trying to link to TMS");
    auto linked = ProjectManager->LinkProjectToCentralizedProject(Ctx, project.ID, "");
    if (!linked) {
      Logger->Debugf("Error in linking project to TMS: %v", linked.error());
      // Otherwise the link error is wrapped in a project-not-found error that keeps it as OrigErr.
      if (global::ShowApplicationErrorMessage) return linked.error();
      errs::Err notFound("ERR::PROJECT::NTFND", "Project not found. " + linked.error().Text());
      notFound.OrigErr = linked.error();
      return notFound;
    }
    Logger->Debugf("Project linked to TMS");
    project.ID = linked->Data.ID;
    project.Name = linked->Data.Name;
    project.Type = linked->Data.Type;
    return nullptr;
  }
  project.Name = reply->Data.Name;
  project.Type = reply->Data.Type;
  return nullptr;
}

errs::error Pipeline::handleProjectCreation(models::Project& project) {
  // Nothing is looked up and no error is returned, so the project keeps its empty ID.
  if (project.Name.empty() || project.Type.empty()) return nullptr;
  int status = 0;
  auto byType = ProjectManager->GetProject(Ctx, "", project.Name, project.Type, status);
  if (byType) {
    project.ID = byType->Data.ID;
    return nullptr;
  }
  // With matrix on and centralized off, any miss is returned, even a 404, before the "default"
  // fallback.
  if (featureflags::IsEnabled(kMatrixEnabled) && !featureflags::IsEnabled(kCentralizedProjects))
    return byType.error();
  if (!NotFound(byType.error(), status)) return byType.error();

  auto byDefault = ProjectManager->GetProject(Ctx, "", project.Name, "default", status);
  if (byDefault) {
    // The project keeps the type the job file gave.
    project.ID = byDefault->Data.ID;
    return nullptr;
  }
  if (!NotFound(byDefault.error(), status)) return byDefault.error();

  models::ProjectDetails details;
  details.Name = project.Name;
  details.Type = project.Type;
  auto created = ProjectManager->CreateProject(Ctx, details);
  // If creating with the job's type fails, it is retried once as "default", and only the second
  // failure is returned.
  if (!created) {
    details.Type = "default";
    created = ProjectManager->CreateProject(Ctx, details);
    if (!created) return created.error();
  }
  project.ID = created->Data.ID;
  return nullptr;
}

}  // namespace cindral::core
