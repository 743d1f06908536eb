#pragma once
// The nine e-mail service providers this build knows, read once from a JSON document compiled into
// the program, and the one gate every provider operation passes before it touches the network,
// the keychain or a file. Everything here is immutable after the first call and safe from any
// thread; references to definitions stay valid for the life of the process.
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "support/result.h"

namespace provider_registry {

struct Definition {
    std::string name;
    std::string backend;                  // "template" or "draft"
    std::string flag;                     // the provider's word inside other feature keys
    std::string enabled;                  // feature key of the whole provider
    std::string website;                  // public https site
    std::optional<std::string> transport; // feature key of the API transport (draft providers)
    std::map<std::string, std::string, std::less<>> auth;       // sign-in kind -> feature key
    std::map<std::string, std::string, std::less<>> operations; // operation -> feature key
};

// Keyed and iterated in byte order of the provider id.
using Registry = std::map<std::string, Definition, std::less<>>;

// "unknown_provider" for an id that is not registered (ids are exact, letter case included).
Result<const Definition *> definition(std::string_view id);
// The provider and its transport are switched on in this build; false for an unknown id.
bool enabled_with(std::string_view id);
// May `operation` (an operation or a sign-in kind of the row) of provider `id` run now:
// "unknown_provider", or "operation_disabled" when the row lacks it or any key of the gate is off.
Status require_with(std::string_view id, std::string_view operation);
const Registry &all();

// The registry read from a document: "invalid provider registry" plus the fault when a row lacks
// a kept field or has one of another type. Exposed so the reader's rules can be checked.
Result<Registry> parse(std::string_view document);

} // namespace provider_registry
