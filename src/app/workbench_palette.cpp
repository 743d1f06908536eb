/*
 * Keeps the whole palette as one compile-time string and hands out a view of it, which stays valid
 * for the life of the process.
 */
#include "app/workbench_palette.h"

namespace workbench_palette {

namespace {

// The dark block must stay second: on a root element marked dark both selectors match with equal
// specificity, so the later one wins. A role added to one block belongs in the other too, or dark
// elements inherit the light value.
constexpr std::string_view STYLE_SHEET = R"css(:root,
[data-appearance="light"] {
  color-scheme: light;
  --font-ui: Inter, -apple-system, BlinkMacSystemFont, "Segoe UI", sans-serif;
  --font-code: "JetBrains Mono", "SF Mono", Menlo, Consolas, monospace;
  --ui-canvas: #fcfcfd;
  --ui-surface: #ffffff;
  --ui-raised: #f5f7fa;
  --ui-text: #101828;
  --ui-muted: #475569;
  --ui-subtle: #64748b;
  --ui-border: #e0e5eb;
  --ui-selected: #eff8ff;
  --ui-accent: #1f6feb;
  --ui-accent-text: #ffffff;
  --ui-success: #15803d;
  --ui-warning: #b45309;
  --ui-danger: #c81e1e;
  --ui-shadow: #0f172a24;
}
[data-appearance="dark"] {
  color-scheme: dark;
  --font-ui: Inter, -apple-system, BlinkMacSystemFont, "Segoe UI", sans-serif;
  --font-code: "JetBrains Mono", "SF Mono", Menlo, Consolas, monospace;
  --ui-canvas: #0b0f17;
  --ui-surface: #121826;
  --ui-raised: #1a2233;
  --ui-text: #e6eaf2;
  --ui-muted: #a3adbf;
  --ui-subtle: #7c879b;
  --ui-border: #263046;
  --ui-selected: #15263f;
  --ui-accent: #4c8dff;
  --ui-accent-text: #0b0f17;
  --ui-success: #4ade80;
  --ui-warning: #fbbf24;
  --ui-danger: #f87171;
  --ui-shadow: #00000066;
}
)css";

} // namespace

std::string_view style_sheet() {
    return STYLE_SHEET;
}

} // namespace workbench_palette
