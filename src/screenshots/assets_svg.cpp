// The SVG check of project images handed to the screenshot service.
#include <expat.h>

#include <algorithm>
#include <climits>

#include "screenshots/assets.h"

namespace screenshot_assets {

namespace {

struct SvgScan {
    XML_Parser parser = nullptr;
    bool refused = false;
    bool element_seen = false;

    void refuse() {
        refused = true;
        XML_StopParser(parser, XML_FALSE);
    }
};

void on_start(void *data, const XML_Char *name, const XML_Char **) {
    auto &scan = *static_cast<SvgScan *>(data);
    if (scan.element_seen)
        return;
    scan.element_seen = true;
    std::string_view local = name;
    if (auto colon = local.find(':'); colon != std::string_view::npos)
        local.remove_prefix(colon + 1);
    if (local != "svg")
        scan.refuse();
}

// A document type declaration could pull in entities and outside resources, and a processing
// instruction could attach a style sheet: either makes the file more than a picture.
void on_doctype(void *data, const XML_Char *, const XML_Char *, const XML_Char *, int) {
    static_cast<SvgScan *>(data)->refuse();
}
void on_instruction(void *data, const XML_Char *, const XML_Char *) {
    static_cast<SvgScan *>(data)->refuse();
}

} // namespace

bool svg(std::string_view bytes) {
    SvgScan scan;
    scan.parser = XML_ParserCreate(nullptr);
    if (!scan.parser)
        return false;
    XML_SetUserData(scan.parser, &scan);
    XML_SetStartElementHandler(scan.parser, on_start);
    XML_SetStartDoctypeDeclHandler(scan.parser, on_doctype);
    XML_SetProcessingInstructionHandler(scan.parser, on_instruction);
    bool read = true;
    do {
        auto piece = bytes.substr(0, std::min<std::size_t>(bytes.size(), INT_MAX));
        bytes.remove_prefix(piece.size());
        read = XML_Parse(scan.parser, piece.data(), static_cast<int>(piece.size()), bytes.empty()) ==
               XML_STATUS_OK;
    } while (read && !bytes.empty());
    XML_ParserFree(scan.parser);
    return read && !scan.refused && scan.element_seen;
}

} // namespace screenshot_assets
