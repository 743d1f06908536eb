#pragma once
// The system clipboard through GTK: its targets first, then the contents of the first wanted type,
// both asked on the main loop, so a paste never spins a nested loop while the owner answers.
#include "platform/clipboard.h"

namespace shell {

class GtkSystemClipboard final : public platform::clipboard::Clipboard {
public:
    void request(std::vector<std::string> types, Done done) override;
};

} // namespace shell
