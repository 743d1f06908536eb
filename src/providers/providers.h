#pragma once
// Records of the template providers that every template operation shares.
#include <optional>
#include <string>
#include <vector>

#include "support/json.h"
#include "support/result.h"

namespace providers {

// One remote template as a row of a list or the head of a snapshot.
struct Resource {
    std::string id;
    std::string name;
    std::string kind; // possibly empty
    std::optional<std::string> status;
};

struct Page {
    std::vector<Resource> resources;
    std::optional<std::string> next; // none on the last page
};

// The read form of one remote template.
struct Snapshot {
    Resource resource;
    std::optional<std::string> html;
    std::string fingerprint; // 64 lowercase hex digits of the template object's sorted compact text
    std::optional<std::string> preview_fingerprint;
    std::vector<std::string> actions;
    std::vector<support::Json> variables;
    bool linked = false;
    bool multiple_languages = false;
    std::optional<bool> unpublished;
};

// {id, name, kind, status}; status null when none.
void to_json(support::Json &out, const Resource &resource);
// Members in declaration order; html and unpublished null when none, preview_fingerprint left out.
void to_json(support::Json &out, const Snapshot &snapshot);

// The rows of a Brevo list reply: the "templates" array; none for {} or for a missing or null
// "templates" with a "count" of 0; "unexpected_response" otherwise.
Result<std::vector<support::Json>> brevo_template_rows(const support::Json &reply);

} // namespace providers
