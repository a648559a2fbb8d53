// A stand-in for the tunnel program "MV" in tests, served by the stand-in
// service at the tunnel download link (support/faketunnel.h). Each call
// appends one record to $FAKETOOL_LOG in the format of support/faketool
// under the name "MV" (read back with testsupport::FakeTools::Calls()).
// With "--version" it prints $FAKETUNNEL_VERSION ("v1.2.3" when unset).
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

void Record(int argc, char** argv) {
  const char* log = std::getenv("FAKETOOL_LOG");
  if (!log || !*log) return;
  std::string record = "MV";
  for (int i = 1; i < argc; ++i) record += std::string("\037") + argv[i];
  char cwd[4096];
  record += std::string("\036") + (::getcwd(cwd, sizeof cwd) ? cwd : "") + "\035\n";
  // One write, so records of copies running at once never interleave.
  int fd = ::open(log, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return;
  ssize_t written = ::write(fd, record.data(), record.size());
  (void)written;
  ::close(fd);
}

}  // namespace

int main(int argc, char** argv) {
  Record(argc, argv);
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--version") {
      const char* version = std::getenv("FAKETUNNEL_VERSION");
      std::printf("%s\n", version ? version : "v1.2.3");
      return 0;
    }
  }
  return 0;
}
