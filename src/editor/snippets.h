#pragma once
// The snippet library and project snippets.
#include <string_view>

namespace snippets {

// The lock of the personal snippet library; registered at start-up.
struct SnippetLibrary {};

// True when the name, ASCII letters lower-cased, ends in ".html.snippet" (that name alone counts).
bool is_snippet_file(std::string_view name);

} // namespace snippets
