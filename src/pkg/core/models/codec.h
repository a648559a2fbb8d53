// Reading and writing the job record and its records as YAML and JSON. Every form
// of BriselYamlConfig written here carries "********" in place of the access key.
// Decoding ignores unknown keys and refuses a value of the wrong shape with a
// message naming the key path ("framework.args.queueTimeout").
#pragma once

#include <string>
#include <string_view>

#include "pkg/core/models/job_record.h"
#include "pkg/errs/error.h"
#include "pkg/utils/json_doc.h"

namespace cindral::models {

// Job record from YAML text, decoded over a fresh record (no presets).
errs::Result<BriselYamlConfig> DecodeYaml(std::string_view text);
// Job record from YAML text decoded over out (so presets such as those of
// NewBriselYamlConfig survive keys the text does not give).
errs::error DecodeYamlInto(std::string_view text, BriselYamlConfig& out);
// The record's YAML form (MarshalYAML), key masked.
std::string EncodeYaml(const BriselYamlConfig& cfg);
// What EncodeYaml's text reads back as (FromYamlText<yaml::Any>), made
// without writing and parsing the text, which for a large record took many
// times its size.
errs::Result<yaml::Any> EncodeYamlValue(const BriselYamlConfig& cfg);

// The record's JSON form (MarshalJSON), key masked.
errs::Result<std::string> ToJson(const BriselYamlConfig& cfg);
// Job record from JSON text (unknown keys ignored; keys also matched regardless of case).
// JSON texts are read into a utils::JsonDoc, held to utils::kMaxJsonDepth
// levels. Every reader and writer here reports a failure for lack of memory
// as an error whose cause is errs::ErrOutOfMemory, not as a fault of the text.
errs::Result<BriselYamlConfig> FromJson(std::string_view text);
// The same from a value of a JSON document (a member of a request body).
errs::Result<BriselYamlConfig> FromJsonValue(utils::JsonDoc::Value value);
// A value of a JSON document as an Any; a name given twice keeps its last
// value. (A lack of memory leaves as std::bad_alloc.)
yaml::Any AnyFromJson(utils::JsonDoc::Value value);
// FromJson plus the required members of the local API ("user", "key", and
// "appPath", "testSuitePath", "devices" when framework.args is given).
errs::Result<BriselYamlConfig> BindJson(std::string_view text);

// The same codecs for the other records of the package. Instantiated for:
// YamlPreProcessPayload, Framework, FrameworkArgs, CypressOps, GlimraFrameworkArgs,
// GlobalPre_, GlobalPost_, Runtimes, PartialReportsArray, ReportConfigArray,
// ProjectDetails, DefaultProjectConfig, UploadArtefactsStruct, regionmanager::Config,
// and yaml::Any (any YAML or JSON value: null, booleans, integers, floating-point
// numbers, texts, lists and maps with text keys).
template <class T>
errs::Result<T> FromYamlText(std::string_view text);
template <class T>
errs::Result<std::string> ToYamlText(const T& value);
template <class T>
errs::Result<T> FromJsonText(std::string_view text);
template <class T>
errs::Result<std::string> ToJsonText(const T& value);

// True when the first document of the YAML text is a mapping that gives key
// at its top level (keys that "<<" merges in do not count); false also for a
// text that does not parse. Reads the text without building its tree.
bool HasTopLevelYamlKey(std::string_view text, std::string_view key);

// True when the text may be written in YAML without quotes: it reads back as
// the same text (not a number, boolean or null), with no character that
// starts or ends a YAML construct.
bool PlainTextReadsBack(const std::string& s);

// Deep merge with override (base-file inheritance): every non-empty value of src
// replaces dst's; records (also behind optionals) merge field by field, maps key by
// key (maps inside free-form values too), non-empty lists replace whole.
void MergeOverride(BriselYamlConfig& dst, const BriselYamlConfig& src);

// What a decoded record (or a map of texts) holds in memory: itself and what
// its texts, lists, maps and free-form values hold on the heap, with the
// allocator's own share of each block. For charging what a request keeps.
std::uint64_t MemoryHeld(const BriselYamlConfig& cfg);
std::uint64_t MemoryHeld(const StringMap& map);

}  // namespace cindral::models
