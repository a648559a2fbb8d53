// The nesting of received JSON values. The library parses without recursion,
// but writing a value out, comparing or copying it recurses once per level:
// a request or reply of a few hundred kilobytes nested a hundred thousand deep
// would end the process on the stack. Every received value is measured here
// before any of those, and refused past its reader's bound.
#pragma once

#include <limits>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace cindral::utils {

// The bound of received records, replies and request bodies: deeper ones are
// refused with "json: value nested too deeply". (The version-3 test tree and
// data files have their own, larger ones.)
inline constexpr int kMaxJsonDepth = 256;
// No bound, for readers that read at any nesting, as the library does: they
// recurse nowhere, or measure what they recurse over themselves.
inline constexpr int kAnyJsonDepth = std::numeric_limits<int>::max();

// The refusal of a value nested past bound, the same at every depth past it:
// "value nested too deeply (more than 256 levels)".
std::string NestedTooDeeplyText(int bound);

// True when some value within v lies inside more than limit arrays and
// objects (v itself lies inside none, its members inside one). Walks without
// recursion and stops at the first value past limit.
bool NestedDeeperThan(const nlohmann::json& v, int limit);
bool NestedDeeperThan(const nlohmann::ordered_json& v, int limit);

// v as compact JSON for an error message; a value nested past kMaxJsonDepth
// shows only as "[...]" or "{...}".
std::string JsonForMessage(const nlohmann::json& v);

}  // namespace cindral::utils
