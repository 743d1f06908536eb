/*
 * Holds the logo as one string constant and gives it out either untouched, as a view, or as an
 * edited copy for HTML. The edits are plain text searches for the opening tag, so a change to how
 * that tag is written can affect them.
 */
#include "app/product_logo.h"

namespace product_logo {

namespace {

// A lantern over the word mark; shapes only, no text element, so it renders the same everywhere.
constexpr std::string_view SVG = R"svg(<?xml version="1.0" encoding="UTF-8"?>
<svg xmlns="http://www.w3.org/2000/svg" width="152" height="97" viewBox="0 0 152 97" fill="none">
  <path d="M64 8h24a4 4 0 0 1 0 8H64a4 4 0 0 1 0-8Z" fill="#101828"/>
  <path d="M70 2h12v6H70z" fill="#101828"/>
  <path d="M62 16h28l6 10v30l-6 10H62l-6-10V26z" fill="#1f6feb"/>
  <path d="M67 24h18l3 5v24l-3 5H67l-3-5V29z" fill="#ffd166"/>
  <path d="M76 31c4 5 6 9 6 13a6 6 0 0 1-12 0c0-4 2-8 6-13Z" fill="#f97316"/>
  <path d="M60 66h32v6H60z" fill="#101828"/>
  <path d="M14 80h4v13h8v4H14zM30 84h10v13h-4v-3h-2v3h-4zm4 3v4h2v-4zM44 84h10v13h-4v-9h-2v9h-4zM58 80h4v4h4v4h-4v5h4v4h-8zM70 84h10v8h-6v1h6v4H70zm4 3v2h2v-2zM84 84h8v4h-4v9h-4zM96 84h10v13h-4v-9h-2v9h-4zM110 84h4v13h-4zm0-4h4v3h-4zM118 84h4l2 4 2-4h4l-4 6 4 7h-4l-2-4-2 4h-4l4-7z" fill="#101828"/>
</svg>
)svg";

} // namespace

// The view refers to a constant, so it stays valid for the whole run.
std::string_view svg_document() {
    return SVG;
}

std::string inline_svg() {
    std::string svg(SVG);
    // An XML declaration has no meaning inside an HTML body, so the text must start at the element
    // itself.
    if (auto start = svg.find("<svg"); start != std::string::npos)
        svg.erase(0, start);
    // Five characters on is just past the tag name and its space. The inserted text ends in a
    // space of its own, which keeps it apart from the xmlns attribute that follows.
    if (auto open = svg.find("<svg "); open != std::string::npos)
        svg.insert(open + 5, "aria-hidden=\"true\" focusable=\"false\" ");
    return svg;
}

} // namespace product_logo
