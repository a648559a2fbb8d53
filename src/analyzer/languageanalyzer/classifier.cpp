/*
 * Decides a file's language and sorts paths into vendor, documentation, configuration, dot-file,
 * image and test groups. All tables live in one Tables value, built on the first call to T() and
 * shared after that: hash maps keyed by lower-cased extension, exact base name and interpreter
 * name, plus RE2 sets for the path groups. LanguageOf tries these in order: a zero byte (binary,
 * no language), the exact base name, the extension with a content scan for ambiguous ones, and
 * last a "#!" line.
 */
#include "analyzer/languageanalyzer/classifier.h"

#include <re2/re2.h>
#include <re2/set.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <memory>
#include <unordered_map>

namespace cindral::analyzer::languageanalyzer {

namespace {

// ---- Tables ------------------------------------------------------------------
// Extension (lower case, with ".") to language; a "*" before the name marks an
// extension whose content decides (see ByContent).
constexpr std::pair<std::string_view, std::string_view> kExtensions[] = {
    {".java", "Java"},
    {".groovy", "Groovy"}, {".gvy", "Groovy"}, {".gy", "Groovy"}, {".gsh", "Groovy"},
    {".js", "JavaScript"}, {".cjs", "JavaScript"}, {".mjs", "JavaScript"}, {".jsx", "JavaScript"},
    {".ts", "*TypeScript"}, {".cts", "TypeScript"}, {".mts", "TypeScript"}, {".tsx", "TypeScript"},
    {".py", "Python"}, {".pyw", "Python"}, {".pyi", "Python"},
    {".cs", "C#"}, {".csx", "C#"},
    {".kt", "Kotlin"}, {".kts", "Kotlin"},
    {".scala", "Scala"}, {".sc", "Scala"},
    {".go", "Go"},
    {".rb", "Ruby"}, {".rake", "Ruby"}, {".gemspec", "Ruby"},
    {".php", "PHP"}, {".phtml", "PHP"},
    {".c", "C"}, {".h", "*C"},
    {".cpp", "C++"}, {".cc", "C++"}, {".cxx", "C++"}, {".c++", "C++"}, {".hpp", "C++"}, {".hh", "C++"},
    {".hxx", "C++"}, {".inl", "C++"}, {".ipp", "C++"}, {".tcc", "C++"},
    {".m", "*Objective-C"}, {".mm", "Objective-C++"},
    {".swift", "Swift"}, {".rs", "Rust"}, {".dart", "Dart"}, {".lua", "Lua"}, {".r", "R"},
    {".pl", "*Perl"}, {".pm", "Perl"},
    {".sh", "Shell"}, {".bash", "Shell"}, {".zsh", "Shell"}, {".ksh", "Shell"},
    {".ps1", "PowerShell"}, {".psm1", "PowerShell"}, {".psd1", "PowerShell"},
    {".bat", "Batchfile"}, {".cmd", "Batchfile"},
    {".ex", "Elixir"}, {".exs", "Elixir"}, {".erl", "Erlang"}, {".hrl", "Erlang"},
    {".hs", "Haskell"}, {".clj", "Clojure"}, {".cljs", "Clojure"}, {".fs", "F#"}, {".fsx", "F#"},
    {".vb", "Visual Basic .NET"}, {".jl", "Julia"}, {".nim", "Nim"},
    {".html", "HTML"}, {".htm", "HTML"}, {".css", "CSS"}, {".scss", "SCSS"}, {".sass", "Sass"},
    {".less", "Less"}, {".vue", "Vue"}, {".svelte", "Svelte"},
    {".md", "Markdown"}, {".markdown", "Markdown"}, {".rst", "reStructuredText"}, {".txt", "Text"},
    {".xml", "XML"}, {".xsd", "XML"}, {".xsl", "XML"}, {".xslt", "XML"}, {".csproj", "XML"},
    {".vbproj", "XML"}, {".fsproj", "XML"}, {".props", "XML"}, {".targets", "XML"}, {".resx", "XML"},
    {".nuspec", "XML"}, {".plist", "XML"}, {".wsdl", "XML"}, {".pom", "XML"},
    {".json", "JSON"}, {".jsonl", "JSON"}, {".har", "JSON"}, {".avsc", "JSON"},
    {".toml", "TOML"},
    {".yml", "YAML"}, {".yaml", "YAML"},
    {".ini", "INI"}, {".cfg", "INI"}, {".prefs", "INI"},
    {".sql", "SQL"},
    {".svg", "SVG"},
    {".properties", "Java Properties"},
    {".gradle", "Gradle"},
    {".cmake", "CMake"}, {".mk", "Makefile"}, {".dockerfile", "Dockerfile"},
    {".proto", "Protocol Buffer"}, {".graphql", "GraphQL"}, {".gql", "GraphQL"},
    {".tf", "HCL"}, {".hcl", "HCL"}, {".feature", "Gherkin"},
    {".razor", "HTML+Razor"}, {".cshtml", "HTML+Razor"},
};

// Whole base names that decide the language.
constexpr std::pair<std::string_view, std::string_view> kFileNames[] = {
    {"Jenkinsfile", "Groovy"},  {"Dockerfile", "Dockerfile"},  {"Containerfile", "Dockerfile"},
    {"Makefile", "Makefile"},   {"GNUmakefile", "Makefile"},   {"makefile", "Makefile"},
    {"Rakefile", "Ruby"},       {"Gemfile", "Ruby"},           {"Podfile", "Ruby"},
    {"Vagrantfile", "Ruby"},    {"Fastfile", "Ruby"},          {"Guardfile", "Ruby"},
    {"Brewfile", "Ruby"},       {"CMakeLists.txt", "CMake"},   {"BUILD", "Starlark"},
    {"BUILD.bazel", "Starlark"}, {"WORKSPACE", "Starlark"},    {"Pipfile", "TOML"},
    {"go.mod", "Go Module"},    {"requirements.txt", "Pip Requirements"},
};

// Interpreter names of "#!" lines (version digits stripped before the look-up).
constexpr std::pair<std::string_view, std::string_view> kInterpreters[] = {
    {"python", "Python"}, {"node", "JavaScript"}, {"nodejs", "JavaScript"}, {"deno", "TypeScript"},
    {"ts-node", "TypeScript"}, {"sh", "Shell"}, {"bash", "Shell"}, {"zsh", "Shell"}, {"dash", "Shell"},
    {"ksh", "Shell"}, {"ruby", "Ruby"}, {"perl", "Perl"}, {"php", "PHP"}, {"groovy", "Groovy"},
    {"lua", "Lua"}, {"Rscript", "R"}, {"pwsh", "PowerShell"}, {"swift", "Swift"}, {"kotlin", "Kotlin"},
    {"scala", "Scala"}, {"elixir", "Elixir"},
};

// IsConfigurationLanguage compares these exactly and case-sensitively against the names the
// extension table gives.
constexpr std::string_view kConfigurationLanguages[] = {"XML", "JSON", "TOML", "YAML", "INI", "SQL"};

// These match anywhere in a path. The "(^|/)" prefix makes a name count only as a whole path
// element, so "src/dist/app.js" matches while "src/redist/app.js" does not; "app.min.js" and
// "app-min.css" match by their ending.
constexpr const char* kVendorPatterns[] = {
    R"((^|/)node_modules/)",
    R"((^|/)bower_components/)",
    R"((^|/)jspm_packages/)",
    R"((^|/)dist/)",
    R"((^|/)cache/)",
    R"((^|/)[Vv]endors?/)",
    R"((^|/)_vendor/)",
    R"((^|/)[Tt]hird[-_]?[Pp]arty/)",
    R"((^|/)\.yarn/(releases|plugins|sdks|unplugged|cache)/)",
    R"((^|/)\.pnp\.(c|m)?js$)",
    R"((^|/)\.?venv/)",
    R"((^|/)site-packages/)",
    R"((^|/)__pycache__/)",
    R"((^|/)Pods/)",
    R"((^|/)Carthage/Build/)",
    R"((\.|-)min\.(js|css)$)",
    R"((^|/)[^/]+\.bundle\.js$)",
};

// Patterns starting with a bare "^" match only at the start of the path, so "docs/a.md" matches
// but "src/docs/a.md" does not. "(\.|$)" lets "README" and "README.md" match but not
// "READMEFIRST".
constexpr const char* kDocumentationPatterns[] = {
    R"(^[Dd]ocs?/)",
    R"((^|/)[Dd]ocumentation/)",
    R"((^|/)[Jj]avadocs?/)",
    R"((^|/)[Gg]roovydocs?/)",
    R"(^[Mm]an/)",
    R"(^[Ee]xamples/)",
    R"(^[Ss]amples?/)",
    R"(^[Dd]emos?/)",
    R"((^|/)README(\.|$))",
    R"((^|/)[Rr]eadme(\.|$))",
    R"((^|/)LICEN[CS]E(\.|$))",
    R"((^|/)[Ll]icen[cs]e(\.|$))",
    R"((^|/)COPYING(\.|$))",
    R"((^|/)CHANGE(S|LOG)?(\.|$))",
    R"((^|/)CONTRIBUTING(\.|$))",
    R"((^|/)INSTALL(\.|$))",
    R"((^|/)AUTHORS(\.|$))",
    R"((^|/)CODE_OF_CONDUCT(\.|$))",
};
// Pins the pattern count: adding or removing a pattern stops the build until this number is
// changed with it.
static_assert(std::size(kDocumentationPatterns) == 18);

// ---- Look-ups ----------------------------------------------------------------
struct Tables {
  // Keys are views into the constexpr tables, which live for the whole program; look-ups with
  // views into a caller's buffer only compare bytes.
  std::unordered_map<std::string_view, ExtensionInfo> extensions;
  std::unordered_map<std::string_view, std::string_view> file_names;
  std::unordered_map<std::string_view, std::string_view> interpreters;
  std::unique_ptr<RE2::Set> vendor;
  std::unique_ptr<RE2::Set> documentation;
  std::unique_ptr<RE2::Set> both;
  std::vector<std::string> test_paths;

  Tables() {
    for (auto [ext, lang] : kExtensions) {
      ExtensionInfo info;
      // A leading "*" marks the extension ambiguous and is cut from the language, so ".h" with
      // "*C" gives ambiguous C.
      info.ambiguous = lang.starts_with('*');
      info.language = info.ambiguous ? lang.substr(1) : lang;
      extensions.emplace(ext, info);
    }
    for (auto [name, lang] : kFileNames) file_names.emplace(name, lang);
    for (auto [name, lang] : kInterpreters) interpreters.emplace(name, lang);
    RE2::Options opts;
    // Latin-1 makes every byte one character, so paths that are not valid UTF-8 are still matched
    // byte by byte.
    opts.set_encoding(RE2::Options::EncodingLatin1);
    opts.set_log_errors(false);
    vendor = std::make_unique<RE2::Set>(opts, RE2::UNANCHORED);
    documentation = std::make_unique<RE2::Set>(opts, RE2::UNANCHORED);
    both = std::make_unique<RE2::Set>(opts, RE2::UNANCHORED);
    for (const char* p : kVendorPatterns) {
      vendor->Add(p, nullptr);
      both->Add(p, nullptr);
    }
    for (const char* p : kDocumentationPatterns) {
      documentation->Add(p, nullptr);
      both->Add(p, nullptr);
    }
    // RE2::Set needs Compile after the last Add and before any Match.
    vendor->Compile();
    documentation->Compile();
    both->Compile();
    // These are kept as pattern text for TestPathPatterns; nothing here compiles or matches them.
    // For example, "web/app.test.tsx" fits the last one and "pkg/util_test.go" the sixth.
    test_paths = {
        R"((^|/)tests/.*Test\.php$)",
        R"((^|/)test/.*Test(s?)\.java$)",
        R"((^|/)test(/|/.*/)Test.*\.java$)",
        R"((^|/)test/.*(Test(s?)|Spec(s?))\.scala$)",
        R"((^|/)test_.*\.py$)",
        R"((^|/).*_test\.go$)",
        R"((^|/).*_(test|spec)\.rb$)",
        R"((^|/).*Test(s?)\.cs$)",
        R"((^|/).*\.(test|spec)\.(ts|tsx|js)$)",
    };
  }
};

// A function-local static is built once, on the first call, with thread-safe initialisation, so
// the regex sets are compiled once for the process.
const Tables& T() {
  static const Tables tables;
  return tables;
}

std::string_view BaseName(std::string_view path) {
  size_t slash = path.find_last_of("/\\");
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// The extension from the last "." of the base name, lower-cased into buf.
std::string_view LowerExtension(std::string_view path, char (&buf)[32]) {
  std::string_view base = BaseName(path);
  size_t dot = base.rfind('.');
  // No dot, or an extension (dot included) of 32 bytes or more, gives none. Only the last dot
  // counts, so "a.tar.gz" gives ".gz" and ".bashrc" is all extension. The result points into buf
  // and is valid only as long as buf is.
  if (dot == std::string_view::npos || base.size() - dot >= sizeof buf) return {};
  size_t n = base.size() - dot;
  for (size_t i = 0; i < n; ++i) buf[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(base[dot + i])));
  return std::string_view(buf, n);
}

bool Contains(std::string_view hay, std::string_view needle) { return hay.find(needle) != std::string_view::npos; }

std::string_view SkipSpace(std::string_view s) {
  if (s.starts_with("\xEF\xBB\xBF")) s.remove_prefix(3);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  return s;
}

// The content check of ambiguous extensions.
std::string_view ByContent(std::string_view ext, std::string_view fallback, std::string_view content) {
  // Only the first 64 KiB is searched, which bounds the cost for large files.
  std::string_view head = content.substr(0, 64 * 1024);
  if (ext == ".ts") {
    std::string_view s = SkipSpace(head);
    // A ".ts" file is XML only when its first text opens an XML declaration, a "<TS" element or
    // its doctype; any other content is TypeScript.
    if (s.starts_with("<?xml") || s.starts_with("<TS") || s.starts_with("<!DOCTYPE TS")) return "XML";
    return "TypeScript";
  }
  if (ext == ".h") {
    // Objective-C markers are tested before the C++ ones, so a header with both "#import" and
    // "class " is Objective-C. Each test is a plain substring search, so a word inside a comment
    // or a string also counts.
    if (Contains(head, "@interface") || Contains(head, "@end") || Contains(head, "#import")) return "Objective-C";
    if (Contains(head, "namespace ") || Contains(head, "template<") || Contains(head, "template <") ||
        Contains(head, "std::") || Contains(head, "public:") || Contains(head, "class "))
      return "C++";
    return "C";
  }
  if (ext == ".m") {
    if (Contains(head, "@interface") || Contains(head, "@implementation") || Contains(head, "#import"))
      return "Objective-C";
    // This is reached only without Objective-C markers: a "function " word or a line starting with
    // "%" means MATLAB, and otherwise the answer stays Objective-C.
    if (Contains(head, "function ") || Contains(head, "\n%") || head.starts_with("%")) return "MATLAB";
    return "Objective-C";
  }
  if (ext == ".pl") {
    if (Contains(head, "use strict") || Contains(head, "my $") || Contains(head, "sub ")) return "Perl";
    // ":-" decides for Prolog only when no Perl marker was found first.
    if (Contains(head, ":-")) return "Prolog";
    return "Perl";
  }
  return fallback;
}

std::string_view ByInterpreter(std::string_view content) {
  if (!content.starts_with("#!")) return {};
  size_t nl = content.find('\n');
  // Takes the text after "#!" up to the newline, cut at 256 bytes, so "#!/usr/bin/env python3\n"
  // gives "/usr/bin/env python3". Since content starts with "#!", nl is at least 2, so nl - 2
  // cannot wrap.
  std::string_view line = content.substr(2, nl == std::string_view::npos ? 256 : std::min<size_t>(nl - 2, 256));
  auto next_word = [&line]() {
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    size_t end = line.find_first_of(" \t\r");
    std::string_view w = line.substr(0, end);
    line = end == std::string_view::npos ? std::string_view() : line.substr(end);
    return w;
  };
  // Only the program's base name counts, so "/bin/bash" and "/usr/local/bin/bash" both give
  // "bash".
  std::string_view prog = BaseName(next_word());
  // Under env, options and NAME=value words are passed over to reach the program. When the words
  // run out, prog is empty and no language is found.
  if (prog == "env") {
    do prog = next_word();
    while (prog.starts_with('-') || prog.find('=') != std::string_view::npos);
  }
  auto& table = T().interpreters;
  // The exact name is tried first; then trailing digits and dots are removed, so "python3.11"
  // becomes "python" and gives Python.
  if (auto it = table.find(prog); it != table.end()) return it->second;
  while (!prog.empty() && (std::isdigit(static_cast<unsigned char>(prog.back())) || prog.back() == '.'))
    prog.remove_suffix(1);
  if (auto it = table.find(prog); it != table.end()) return it->second;
  return {};
}

}  // namespace

// An unknown or missing extension gives a default ExtensionInfo. An ambiguous one gives its table
// language with the flag set, without reading any content.
ExtensionInfo ExtensionOf(std::string_view path) {
  char buf[32];
  std::string_view ext = LowerExtension(path, buf);
  if (ext.empty()) return {};
  auto& table = T().extensions;
  auto it = table.find(ext);
  return it == table.end() ? ExtensionInfo{} : it->second;
}

std::string_view LanguageByExtension(std::string_view path) { return ExtensionOf(path).language; }

std::string_view LanguageOf(std::string_view path, std::string_view content) {
  // A zero byte within the first kBinaryProbeBytes bytes marks the file as binary, and it gets no
  // language at all.
  if (std::memchr(content.data(), 0, std::min(content.size(), kBinaryProbeBytes)) != nullptr) return {};
  std::string_view base = BaseName(path);
  auto& names = T().file_names;
  // Exact base names win over extensions and are case-sensitive, so "CMakeLists.txt" is CMake
  // rather than Text, and "Makefile" and "makefile" each need their own entry.
  if (auto it = names.find(base); it != names.end()) return it->second;
  char buf[32];
  std::string_view ext = LowerExtension(base, buf);
  if (!ext.empty()) {
    auto& table = T().extensions;
    if (auto it = table.find(ext); it != table.end()) {
      if (it->second.ambiguous) return ByContent(ext, it->second.language, content);
      return it->second.language;
    }
  }
  // When neither the name nor the extension is known, only a "#!" line can still decide.
  return ByInterpreter(content);
}

bool IsVendor(std::string_view path) { return T().vendor->Match(path, nullptr); }
bool IsDocumentation(std::string_view path) { return T().documentation->Match(path, nullptr); }
// One scan of the combined set gives the same answer as IsVendor or IsDocumentation.
bool IsVendorOrDocumentation(std::string_view path) { return T().both->Match(path, nullptr); }

bool IsDotFile(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  std::string_view base = BaseName(path);
  return base.size() > 1 && base[0] == '.';
}

bool IsConfigurationLanguage(std::string_view language) {
  return std::find(std::begin(kConfigurationLanguages), std::end(kConfigurationLanguages), language) !=
         std::end(kConfigurationLanguages);
}

// This goes by extension only, so a file known only by its whole base name, such as "Pipfile", is
// not counted as configuration.
bool IsConfiguration(std::string_view path) { return IsConfigurationLanguage(LanguageByExtension(path)); }

bool IsImage(std::string_view path) {
  size_t sep = path.find_last_of("/\\");
  size_t dot = path.rfind('.');
  // A dot before the last separator belongs to a folder name, so "img.v2/logo" has no extension
  // and is not an image. The test is case-sensitive, so ".PNG" fails.
  if (dot == std::string_view::npos || (sep != std::string_view::npos && dot < sep)) return false;
  std::string_view ext = path.substr(dot);
  return ext == ".png" || ext == ".jpg" || ext == ".jpeg" || ext == ".gif";
}

const std::vector<std::string>& TestPathPatterns() { return T().test_paths; }

}  // namespace cindral::analyzer::languageanalyzer
