#pragma once
// Resend template variables: project merge tags ({{ user.first_name }}) rewritten into Resend's
// triple-brace variables, and the declarations a written-back template still lacks. Pure.
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/json.h"
#include "support/result.h"

namespace providers::resend {

// Variable name -> the trimmed merge-tag expression it was made from.
using Variables = std::map<std::string, std::string>;

inline constexpr std::size_t VARIABLE_LIMIT = 50;

// "this", "EMAIL", "contact", "LAST_NAME", "FIRST_NAME", "RESEND_UNSUBSCRIBE_URL".
bool reserved(std::string_view name);
// The text with every merge tag in Resend's form; the names used are added to `variables`.
// "template_variables_unsupported" for "{%", "*|", an unclosed or malformed tag, two expressions
// giving one name, or more than 50 names.
Result<std::string> prepare(std::string_view text, Variables &variables);
// The whole declaration list to send when some name is not declared yet, none when all are;
// "template_variables_unsupported" for a bad existing declaration or more than 50 in all.
Result<std::optional<std::vector<support::Json>>> added_variables(const Variables &variables,
                                                                  const std::vector<support::Json> &existing);

} // namespace providers::resend
