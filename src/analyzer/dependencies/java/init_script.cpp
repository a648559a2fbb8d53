// The init script that the Gradle analysis runs with the task "projects".
// After all projects are evaluated it resolves the matching configurations of
// every project and writes, per project name, the repositories' URLs and the
// resolved dependency graph as JSON to "analyze.json" in the folder named by
// the property "dirName" (and to standard output).
#include "analyzer/dependencies/java/java.h"

namespace cindral::analyzer::dependencies::java {

// The "configuration" property replaces the default filter 'test.*'. The filter is a
// case-insensitive search anywhere in the configuration name. Each node is keyed
// "group:name@version" and lists its parents, with 'root-node' as the parent of first-level
// modules. The walked set expands each node's children once, which stops cycles. link ignores
// self-parents and parents not yet recorded. A configuration with resolution errors falls back to
// its lenient form. Repositories without a url appear as null. Two projects with the same name
// leave only the later one's data.
const std::string_view kInitGradleScript = R"groovy(import groovy.json.JsonOutput
import java.util.regex.Pattern
import org.gradle.util.GradleVersion

gradle.projectsEvaluated {
    def root = gradle.rootProject
    def filter = root.hasProperty('configuration') ? root.property('configuration').toString() : 'test.*'
    def pattern = Pattern.compile(filter, Pattern.CASE_INSENSITIVE)
    def checked = GradleVersion.current() >= GradleVersion.version('3.0')
    def result = new LinkedHashMap()

    root.allprojects.each { project ->
        def configs = project.configurations.findAll { pattern.matcher(it.name).find() }
        if (checked) {
            // Only configurations that can be resolved and whose resolved
            // form is obtainable.
            configs = configs.findAll { c ->
                try {
                    def resolvable = c.hasProperty('canBeResolved') ? c.canBeResolved : true
                    return resolvable && c.resolvedConfiguration != null
                } catch (Exception ignored) {
                    return false
                }
            }
        }

        def nodes = new LinkedHashMap()
        def walked = new HashSet()
        def link = { String id, String parent ->
            if (id == parent || !nodes.containsKey(id)) return
            if (parent != 'root-node' && !nodes.containsKey(parent)) return
            def parents = nodes[id].parentIds
            if (!parents.contains(parent)) parents << parent
        }
        def walk
        walk = { dep, String parent ->
            String id = "${dep.moduleGroup}:${dep.moduleName}@${dep.moduleVersion}"
            if (!nodes.containsKey(id)) {
                nodes[id] = [name: "${dep.moduleGroup}:${dep.moduleName}".toString(),
                             version: dep.moduleVersion, parentIds: []]
            }
            link(id, parent)
            if (walked.add(id)) {
                dep.children.each { child -> walk(child, id) }
            }
        }
        configs.each { c ->
            def resolved = c.resolvedConfiguration
            def firstLevel = resolved.hasError() ?
                resolved.lenientConfiguration.firstLevelModuleDependencies :
                resolved.firstLevelModuleDependencies
            firstLevel.each { dep -> walk(dep, 'root-node') }
        }

        def repos = project.repositories.collect { repo ->
            (repo.hasProperty('url') && repo.url != null) ? repo.url.toString() : null
        }
        result[project.name] = [repos: repos, deps: nodes]
    }

    def json = JsonOutput.toJson(result)
    println json
    def dir = root.hasProperty('dirName') ? root.property('dirName').toString() : System.getProperty('java.io.tmpdir')
    new File(dir, 'analyze.json').text = json
}
)groovy";

}  // namespace cindral::analyzer::dependencies::java
