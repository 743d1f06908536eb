// The preview fingerprint on its own, so that readers which only compare templates (the draft
// records among them) need none of the preview's requests.
#include "templates/preview.h"
#include "support/digest.h"

namespace providers::preview {

std::string fingerprint(const support::Json &template_object) {
    support::Json copy = template_object;
    if (copy.is_object()) {
        if (!copy.contains("attributes"))
            copy["attributes"] = nullptr;
        else if (copy["attributes"].is_object())
            copy["attributes"].erase("screenshot_url");
    }
    return support::sha256_hex(support::dump(support::sort_keys(copy)));
}

} // namespace providers::preview
