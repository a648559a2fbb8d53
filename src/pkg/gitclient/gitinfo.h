// The facts of the git working copy that a job run sends to the service. Plain
// data: collecting and encoding them is the git client's work.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace cindral::gitclient {

struct gitCommit {
  std::string CommitID;        // "sha"
  std::string CommitBody;      // "body"
  std::string AuthorName;      // "author_name"
  std::string AuthorEmail;     // "author_email"
  std::string AuthorDate;      // "authored_date"
  std::string CommitterName;   // "committer_name"
  std::string CommitterEmail;  // "committer_email"
  std::string CommitDate;      // "committed_date"
  std::string RefNames;        // "ref_names"
  std::vector<gitCommit> Parents;  // "parents"
};

struct GitInfo {
  std::string Pwd;                          // "pwd"
  std::map<std::string, std::string> Env;   // "env"
  std::string GitVersion;                   // "git_version"
  std::string RemoteURL;                    // "remote_url"
  std::string Branch;                       // "branch"
  gitCommit LatestCommit;                   // "latest_commit"
  std::string Diff;                         // "diff"
};

}  // namespace cindral::gitclient
