#pragma once
// Records of template creation shared by the template adapters' create hooks.
#include <cstdint>
#include <optional>
#include <string>

namespace providers::templates {

// What a new remote template is called, its subject and, where the provider asks for one, the
// numeric id of its sender.
struct Metadata {
    std::string name;
    std::string subject;
    std::optional<std::uint64_t> sender;
};

} // namespace providers::templates
