#pragma once
// The built-in workbench palette: a style sheet that defines the colour and font roles of the
// interface as custom properties, for the light appearance (the root element, or any element whose
// data-appearance is "light") and the dark one (data-appearance "dark"). Native pages that stand
// outside the interface, such as the sign-in return page, start their style element with it.
#include <string_view>

namespace workbench_palette {

std::string_view style_sheet();

} // namespace workbench_palette
