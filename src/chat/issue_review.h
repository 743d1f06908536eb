#pragma once
// Issue review: the Insights report attached to a turn, the instructions for reviewing it and the
// factual summary, counted here rather than by the model, put before the answer's message.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/json.h"

namespace chat_issue_review {

// The report of the checks, as read from the `review` member of the context's `checks`.
struct Review {
    struct Area {
        std::size_t area = 0; // 0 general, 1 links, 2 images, 3 accessibility
        std::uint64_t failures = 0;
        std::uint64_t advisories = 0;
    };

    std::string scope;
    std::vector<Area> areas; // in the report's order
    std::optional<std::string> proposeFixes;
    std::uint64_t failures = 0;
    std::uint64_t advisories = 0;
    std::uint64_t total = 0;
    bool partial = false;

    // The report, or none when any of its rules is broken.
    static std::optional<Review> parse(const support::Json &value);
};

// Whether the user's message asks for a review of the e-mail or its findings.
bool requested(std::string_view message);

// The review paragraph of the turn instructions; empty when the review does not apply. `report` is
// the `review` member of the context's checks when the context allows edits, else null.
std::string guidance(const support::Json *report, std::string_view message,
                     const std::optional<std::string> &intent, bool edits, bool automatic);

// Puts the summary of the report before the answer's `message`, adds the invitation and drops the
// question where a choice card does not fit. Leaves the answer alone when the review does not apply.
void finish(support::Json &answer, const support::Json *report, std::string_view message,
            const std::optional<std::string> &intent, bool edits, bool automatic, std::string_view locale);

} // namespace chat_issue_review
