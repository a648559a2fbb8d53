// The source-language classifier: language names by file name, extension,
// interpreter line and, for ambiguous extensions, a look at the content; and
// the path tests that keep dependencies, documentation, configuration, images
// and dot-files out of a project's language count. All paths use "/".
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace cindral::analyzer::languageanalyzer {

// How many leading bytes decide that content is binary (a zero byte among them).
inline constexpr size_t kBinaryProbeBytes = 8000;

// What the extension table knows of one extension.
struct ExtensionInfo {
  std::string_view language;  // the first language of the extension; empty: unknown
  bool ambiguous = false;     // the content decides between several languages
};

// The language of a file from its base name and content; "" when none (also
// for content with a zero byte among its first kBinaryProbeBytes bytes).
std::string_view LanguageOf(std::string_view path, std::string_view content);
// The language by the file's extension alone; "" when unknown.
std::string_view LanguageByExtension(std::string_view path);
ExtensionInfo ExtensionOf(std::string_view path);

// True for dependencies and generated code (node_modules/, vendor/, dist/,
// minified scripts and styles, ...).
bool IsVendor(std::string_view path);
// True when the base name of the cleaned path starts with "." and is not ".".
bool IsDotFile(std::string_view path);
bool IsDocumentation(std::string_view path);
// True for the dependency or the documentation test, in one pass.
bool IsVendorOrDocumentation(std::string_view path);
// True when the language by extension is XML, JSON, TOML, YAML, INI or SQL.
bool IsConfiguration(std::string_view path);
bool IsConfigurationLanguage(std::string_view language);
// True for ".png", ".jpg", ".jpeg" and ".gif" (from the last "." after the
// last "/" or "\").
bool IsImage(std::string_view path);

// The classifier's own test-path patterns (RE2 syntax), open to additions.
const std::vector<std::string>& TestPathPatterns();

}  // namespace cindral::analyzer::languageanalyzer
