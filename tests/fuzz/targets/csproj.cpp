// A .NET csproj file.
#include <sstream>

#include "depparser/nuget/csproj/csproj.h"
#include "fuzz/fuzz_target.h"

CINDRAL_FUZZ_TARGET(csproj) {
  using namespace cindral;
  // The parser takes a stream, not a view of the bytes.
  std::istringstream in{std::string(fuzzing::Text(data, size))};
  (void)depparser::nuget::csproj::Parser().Parse(in);
  // 0 is kReached, so no seed here may be named "refused".
  return 0;
}
