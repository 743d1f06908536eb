#pragma once
// The five template backends (Customer.io, Helo, Brevo, Resend, Klaviyo) as one record each: where
// their templates live, how their replies are shaped and paged, and the hooks that build request
// bodies or judge replies. Every template operation reaches a provider only through these records
// and the provider-neutral functions below; all are pure and the records immutable.
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "providers/providers.h"
#include "templates/templates.h"
#include "support/json.h"
#include "support/result.h"

namespace providers::wire {

// A request a hook builds, relative to the provider's base address.
struct Request {
    std::string path;
    std::string method;
    std::optional<support::Json> body;
};

struct Paging {
    enum class Kind { NextLink, PageNumber, OffsetTotalCount, OffsetCount, After };
    Kind kind;
    // NextLink: the API host a next link must name (read when asked, so tests may move it).
    std::string (*host)() = nullptr;
};

// Pairs of a list request, in order.
using Query = std::vector<std::pair<std::string, std::string>>;

// What an update sends: method, the action name offered for it, and the body.
struct Update {
    std::string method;
    std::string action;
    support::Json body;
};

struct TemplateAdapter {
    Paging paging;
    std::optional<std::string_view> update_method;
    std::optional<std::string_view> update_action;
    support::Json (*update_body)(std::string_view id, std::string_view html) = nullptr;
    std::string_view list_path;
    std::string_view list_key;
    std::string_view detail_prefix;     // JSON pointer to the template object in a detail reply
    std::string_view attributes_prefix; // JSON pointer to the attributes inside a row or template
    std::string_view html_pointer;      // relative to the template object
    bool (*editable)(const support::Json &template_object, const Resource &resource) = nullptr;
    std::optional<std::string> (*rendered_html)(const support::Json &reply, std::string_view id) = nullptr;
    bool (*test_accepted)(const support::Json &reply, std::string_view id) = nullptr;
    std::optional<std::string_view> kind_label;
    std::optional<std::string_view> subject_pointer;
    support::Json (*create_body)(const templates::Metadata &metadata, std::string_view html,
                                 std::optional<std::string_view> text,
                                 const std::set<std::string> &variables) = nullptr;
    Request (*render_request)(std::string_view detail_path, std::string_view id) = nullptr;
    Request (*test_request)(std::string_view detail_path,
                            const std::vector<std::string> &recipients) = nullptr;
    bool brevo_rows = false;
    bool editor_lookup = false;
    bool previews = false;
    bool with_preview_fingerprint = false;
    bool with_variables = false;

    static Query query(Paging::Kind paging, const std::optional<std::string> &cursor);
    std::optional<std::string> next(const support::Json &reply,
                                    const std::optional<std::string> &cursor) const;
    Result<std::vector<support::Json>> list_rows(const support::Json &reply) const;
    std::optional<Resource> resource(const support::Json &row) const;
    Result<Page> page(const support::Json &reply, const std::optional<std::string> &cursor) const;
    Result<Snapshot> snapshot(const support::Json &reply) const;
    // "operation_disabled" for a record without an update method.
    Result<Update> update(std::string_view id, std::string_view html) const;
};

extern const TemplateAdapter CUSTOMER_IO;
extern const TemplateAdapter HELO;
extern const TemplateAdapter BREVO;
extern const TemplateAdapter RESEND;
extern const TemplateAdapter KLAVIYO;

} // namespace providers::wire
