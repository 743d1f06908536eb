#pragma once
// The product logo, an SVG document of 152 by 97 units (with its XML declaration) carried in the
// program for native pages that show the brand.
#include <string>
#include <string_view>

namespace product_logo {

// The document as stored, XML declaration included.
std::string_view svg_document();

// The logo ready to sit inline in an HTML page: the XML declaration (everything before the first
// "<svg") dropped, and the first "<svg " marked aria-hidden and unfocusable, since the element
// around it carries the accessible label.
std::string inline_svg();

} // namespace product_logo
