// Paths held to the project's folders: written forms, links and ".." leading
// out, and what a caller learns about paths it may not use.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "pkg/utils/path_fence.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace cindral::utils {
namespace {

namespace fs = std::filesystem;

TEST(PathFence, ResolvesOnlyInsideItsFolders) {
  testsupport::TempDir tmp("cindral-fence");
  const fs::path root = fs::canonical(tmp.path());
  testsupport::WriteFile(root / "project" / "sub" / "job.yaml", "a");
  testsupport::WriteFile(root / "projectile" / "job.yaml", "b");
  testsupport::WriteFile(root / "outside.yaml", "c");
  fs::create_symlink(root / "outside.yaml", root / "project" / "out.yaml");
  fs::create_symlink(root / "project" / "sub" / "job.yaml", root / "project" / "in.yaml");
  fs::create_directory_symlink(root, root / "project" / "up");
  // The folder itself reached through a link.
  fs::create_directory_symlink(root / "project", root / "alias");

  const PathFence fence({(root / "alias").string()});
  struct Case {
    std::string path;
    std::string want;  // the real path, or the error
  };
  const std::string job = (root / "project" / "sub" / "job.yaml").string();
  const std::string outside = ErrOutsideFolders.Text();
  const Case cases[] = {
      {(root / "project" / "sub" / "job.yaml").string(), job},
      {(root / "alias" / "sub" / "job.yaml").string(), job},
      {(root / "project" / "in.yaml").string(), job},
      {(root / "project" / "sub" / ".." / "sub" / "job.yaml").string(), job},
      {(root / "project" / "out.yaml").string(), outside},
      {(root / "project" / "up" / "outside.yaml").string(), outside},
      {(root / "project" / ".." / "outside.yaml").string(), outside},
      {(root / "projectile" / "job.yaml").string(), outside},
      {"/etc/passwd", outside},
      // Missing: the reason only inside, so nothing is learnt of the outside.
      {(root / "project" / "none.yaml").string(),
       "open " + (root / "project" / "none.yaml").string() + ": No such file or directory"},
      {(root / "none.yaml").string(), outside},
  };
  for (const auto& c : cases) {
    auto got = fence.Resolve(c.path);
    EXPECT_EQ(got ? *got : got.error().Text(), c.want) << c.path;
  }
  // A folder that cannot be resolved lets nothing through.
  const PathFence none({(root / "missing").string()});
  EXPECT_FALSE(none.Resolve(job).has_value());
}

TEST(PathFence, PathWithinNeedsAWholeName) {
  EXPECT_TRUE(PathWithin("/a/b", "/a/b"));
  EXPECT_TRUE(PathWithin("/a/b/c", "/a/b"));
  EXPECT_TRUE(PathWithin("/a/b", "/"));
  EXPECT_FALSE(PathWithin("/a/bc", "/a/b"));
  EXPECT_FALSE(PathWithin("/a", "/a/b"));
}

}  // namespace
}  // namespace cindral::utils
