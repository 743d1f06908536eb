// The template providers' replies and the beehiiv library's post objects on arbitrary bytes: the
// input is one reply, read by every backend as a list page (first and later pages), a template's
// detail, a rendered preview and a test-send answer, and by the library as a post or a template
// and as a stored link record.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "library/library.h"
#include "providers/wire.h"
#include "support/json.h"

namespace {

void read_reply(const providers::wire::TemplateAdapter &adapter, const support::Json &reply) {
    for (const auto &cursor : {std::optional<std::string>(), std::optional<std::string>("2")}) {
        (void)adapter.next(reply, cursor);
        (void)adapter.page(reply, cursor);
    }
    if (auto rows = adapter.list_rows(reply))
        for (const auto &row : *rows)
            if (auto resource = adapter.resource(row); resource && adapter.editable)
                (void)adapter.editable(row, *resource);
    if (auto snapshot = adapter.snapshot(reply); snapshot && snapshot->fingerprint.size() != 64)
        std::abort();
    if (adapter.rendered_html)
        (void)adapter.rendered_html(reply, "1");
    if (adapter.test_accepted)
        (void)adapter.test_accepted(reply, "1");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char *>(data), size);
    namespace library = provider_drafts::library;
    // A stored link record that loads must be written, and what is written must read back and
    // write the same text again (the written form sorts the details, which reading keeps as given).
    if (auto record = library::record_from_text(text)) {
        (void)library::validate(*record);
        if (auto written = library::record_text(*record)) {
            auto again = library::record_from_text(*written);
            if (!again || library::record_text(*again) != written)
                std::abort();
        }
    }
    auto reply = support::parse_json(text);
    if (!reply)
        return 0;
    for (const auto *adapter : {&providers::wire::CUSTOMER_IO, &providers::wire::HELO, &providers::wire::BREVO,
                                &providers::wire::RESEND, &providers::wire::KLAVIYO})
        read_reply(*adapter, *reply);
    (void)library::title(*reply);
    (void)library::subject(*reply);
    (void)library::details(*reply);
    (void)library::fingerprint(*reply);
    (void)library::html(*reply);
    (void)library::editable(true, *reply);
    (void)library::editable(false, *reply);
    (void)library::read_action(*reply);
    return 0;
}
