// The settings file in each of its formats; the first byte picks the format.
#include "config/settings_reader.h"
#include "fuzz/fuzz_target.h"

CINDRAL_FUZZ_TARGET(settings) {
  using namespace cindral;
  const auto& extensions = config::SettingsFileExtensions();
  auto [pick, text] = fuzzing::Choice(fuzzing::Text(data, size), static_cast<unsigned>(extensions.size()));
  (void)config::ParseSettings(text, extensions[pick]);
  return 0;
}
