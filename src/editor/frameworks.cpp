/*
 * Matches a project's package.json against a fixed table that ties each framework to a feature
 * switch and to its package names. Rules whose feature is off are skipped; for the others, the
 * dependency maps are searched until one package is found. The order of the table is the order of
 * the result.
 */
#include "editor/frameworks.h"

#include <array>

#include "context/build_info.h"
#include "project/project.h"
#include "support/json.h"

namespace frameworks {

std::string_view name(Framework framework) {
    switch (framework) {
    case Framework::react_email:
        return "react_email";
    case Framework::maizzle:
        return "maizzle";
    case Framework::astro:
        return "astro";
    }
    return "";
}

std::vector<Framework> detect_with(const std::filesystem::path &root) {
    auto document = project::read(root, "package.json");
    if (!document)
        return {};
    auto package = support::parse_json(document->content);
    if (!package || !package->is_object())
        return {};
    auto listed = [&](std::string_view dependency) {
        for (const char *map :
             {"dependencies", "devDependencies", "peerDependencies", "optionalDependencies"}) {
            auto found = package->find(map);
            // A map that is absent or not an object, such as "dependencies": [], is passed over
            // and the next one is still searched.
            if (found != package->end() && found->is_object() && found->contains(dependency))
                return true;
        }
        return false;
    };
    struct Rule {
        Framework framework;
        const char *feature;
        std::vector<const char *> packages;
    };
    const std::array<Rule, 3> rules{{
        {Framework::react_email,
         "email.formats.reactEmail",
         {"react-email", "@react-email/render", "@react-email/components"}},
        {Framework::maizzle, "email.formats.maizzle", {"@maizzle/framework"}},
        {Framework::astro, "email.formats.astro", {"astro"}},
    }};
    std::vector<Framework> found;
    for (const auto &rule : rules) {
        if (!build_info::enabled(rule.feature))
            continue;
        for (const char *dependency : rule.packages)
            if (listed(dependency)) {
                found.push_back(rule.framework);
                // One hit is enough: a project listing both "react-email" and
                // "@react-email/render" still gets a single react_email entry.
                break;
            }
    }
    return found;
}

} // namespace frameworks
