/*
 * Converts template records to JSON and unwraps a Brevo list reply into its rows. The snapshot
 * conversion nests the resource conversion. Only the Brevo reader checks its input, since it takes
 * a reply from outside.
 */
#include "providers.h"

namespace providers {

using support::Json;

void to_json(Json &out, const Resource &resource) {
    out = Json::object();
    out["id"] = resource.id;
    out["name"] = resource.name;
    out["kind"] = resource.kind;
    out["status"] = resource.status ? Json(*resource.status) : Json(nullptr);
}

void to_json(Json &out, const Snapshot &snapshot) {
    out = Json::object();
    // Assigning a Resource goes through the overload above, so the nested object has the same four
    // members as a list row.
    out["resource"] = snapshot.resource;
    out["html"] = snapshot.html ? Json(*snapshot.html) : Json(nullptr);
    out["fingerprint"] = snapshot.fingerprint;
    if (snapshot.preview_fingerprint)
        out["preview_fingerprint"] = *snapshot.preview_fingerprint;
    out["actions"] = snapshot.actions;
    out["variables"] = Json(snapshot.variables);
    out["linked"] = snapshot.linked;
    out["multiple_languages"] = snapshot.multiple_languages;
    out["unpublished"] = snapshot.unpublished ? Json(*snapshot.unpublished) : Json(nullptr);
}

Result<std::vector<Json>> brevo_template_rows(const Json &reply) {
    if (reply.is_object()) {
        auto templates = reply.find("templates");
        if (templates != reply.end() && templates->is_array())
            return std::vector<Json>(templates->begin(), templates->end());
        if (reply.empty())
            return std::vector<Json>();
        // A zero count vouches for an absent list: {"count": 0} gives no rows, while {"count": 3}
        // or {"templates": "x", "count": 0} fails.
        auto count = reply.find("count");
        if ((templates == reply.end() || templates->is_null()) && count != reply.end() &&
            count->is_number_integer() && !count->is_number_float() && count->get<std::int64_t>() == 0)
            return std::vector<Json>();
    }
    return fail("unexpected_response");
}

} // namespace providers
