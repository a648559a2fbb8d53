// The filter tree of a version-3 discovery: the engine's test tree with every
// test function that a suite test lists copied under that suite test (as a
// method inside a copy of its class), and the types of the package branch and
// the suite branch renamed so that a query can pick either view.
#pragma once

#include <functional>
#include <string>

#include "pkg/errs/error.h"
#include "pkg/testdiscoverer/model/tree.h"

namespace cindral::testdiscoverer {

// Gives each package its fresh id; fails when no random id can be made.
using PackageIDSource = std::function<errs::Result<std::string>()>;

// Transforms the engine's tree: top-level "package" nodes get a fresh id from
// new_id and their classes and test functions become "fileClass" and
// "fileMethod"; test functions below a top-level "suite" become "suiteTest",
// and each suite test receives "suiteClass" copies ("<package>.<class>", the
// class alone for the package "default") holding "suiteMethod" copies of the
// test functions whose suites name it. Class copies that differ only in case
// merge; a method already in its class copy is not added twice. Fails only
// when new_id does.
errs::Result<model::DiscoverResultV3> transformTreeNodeStructure(model::DiscoverResultV3 nodes,
                                                                 const PackageIDSource& new_id);
errs::Result<model::DiscoverResultV3> transformTreeNodeStructure(model::DiscoverResultV3 nodes);

}  // namespace cindral::testdiscoverer
