// Listing replies (ListBuckets, ListObjectsV2) read strictly into pages.
//
// pugixml builds the tree with its own entity decoding off (we decode the five predefined
// entities and character references ourselves and refuse anything else) and document type
// declarations kept as nodes so that we can refuse them; it never reads a DTD, expands an entity
// or touches the network. The tree is then walked in document order as a stream of start, text
// and end events, with entries and open elements counted as the walk goes. Two consequences of
// reading a tree: an element with no content (`<X></X>`) reads like an empty-element tag (`<X/>`),
// and a syntax error anywhere wins over a limit that an earlier part of the document broke.
#include <pugixml.hpp>

#include "storage/s3_client.h"
#include "storage/s3_client_impl.h"
#include "support/text.h"
#include "support/utf8.h"

namespace s3_client {

namespace {

std::string_view local_name(std::string_view name) {
    auto colon = name.find(':');
    return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

bool xml_char(std::uint32_t c) {
    return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) || (c >= 0xE000 && c <= 0xFFFD) ||
           (c >= 0x10000 && c <= 0x10FFFF);
}

void append_utf8(std::string &out, std::uint32_t c) {
    if (c < 0x80) {
        out += char(c);
    } else if (c < 0x800) {
        out += char(0xC0 | (c >> 6));
        out += char(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += char(0xE0 | (c >> 12));
        out += char(0x80 | ((c >> 6) & 0x3F));
        out += char(0x80 | (c & 0x3F));
    } else {
        out += char(0xF0 | (c >> 18));
        out += char(0x80 | ((c >> 12) & 0x3F));
        out += char(0x80 | ((c >> 6) & 0x3F));
        out += char(0x80 | (c & 0x3F));
    }
}

// Character data with its references decoded; false on a reference that is not one of the five
// predefined entities or a character reference to an XML character.
bool decode_references(std::string_view text, std::string &out) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '&') {
            out += text[i];
            continue;
        }
        auto end = text.find(';', i + 1);
        if (end == std::string_view::npos)
            return false;
        std::string_view name = text.substr(i + 1, end - i - 1);
        i = end;
        if (name == "lt")
            out += '<';
        else if (name == "gt")
            out += '>';
        else if (name == "amp")
            out += '&';
        else if (name == "apos")
            out += '\'';
        else if (name == "quot")
            out += '"';
        else if (name.size() >= 2 && name[0] == '#') {
            bool hex = name[1] == 'x';
            std::string_view digits = name.substr(hex ? 2 : 1);
            if (digits.empty() || digits.size() > 8)
                return false;
            std::uint32_t value = 0;
            for (char c : digits) {
                int d = support::hex_value(c);
                if (d < 0 || (!hex && d > 9))
                    return false;
                value = value * (hex ? 16 : 10) + d;
            }
            if (!xml_char(value))
                return false;
            append_utf8(out, value);
        } else {
            return false;
        }
    }
    return true;
}

std::string trimmed(std::string_view text) {
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
    while (!text.empty() && blank(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && blank(text.back()))
        text.remove_suffix(1);
    return std::string(text);
}


struct Reader {
    std::vector<std::string> names; // open elements (local names)
    std::vector<std::string> texts; // one text buffer per open element
    std::string bucket;
    Object object;
    bool root_matched = false, truncated = false, url_encoded = false;
    std::optional<std::string> next;
    Page page;

    std::size_t entries() const { return page.buckets.size() + page.objects.size() + page.prefixes.size(); }

    Status check_limits() const {
        if (entries() > LIST_ENTRY_LIMIT || names.size() > LIST_DEPTH_LIMIT)
            return fail("s3_limit");
        return {};
    }

    void match_root(std::string_view name) {
        if (names.empty())
            root_matched = name == "ListBucketResult" || name == "ListAllMyBucketsResult";
    }

    void start(std::string_view name) {
        match_root(name);
        if (name == "Bucket")
            bucket.clear();
        if (name == "Contents")
            object = {};
        names.emplace_back(name);
        texts.emplace_back();
    }

    Status end() {
        if (texts.empty() || names.empty())
            return fail("s3_invalid_response");
        std::string raw = std::move(texts.back());
        texts.pop_back();
        const std::string &current = names.back();
        std::string_view parent = names.size() >= 2 ? std::string_view(names[names.size() - 2]) : "";
        // Keys and prefixes keep their surrounding spaces: " a.html " and "a.html" are two objects.
        std::string text = trimmed(raw);
        if (parent == "Bucket" && current == "Name") {
            bucket = text;
        } else if (parent == "CommonPrefixes" && current == "Prefix") {
            page.prefixes.push_back(raw);
        } else if (parent == "Contents" && current == "Key") {
            object.key = raw;
        } else if (parent == "Contents" && current == "ETag") {
            object.etag = text;
        } else if (parent == "Contents" && current == "Size") {
            auto size = read_u64(text);
            if (!size)
                return fail("s3_invalid_response");
            object.size = *size;
        } else if (current == "IsTruncated") {
            truncated = text == "true";
        } else if (current == "EncodingType") {
            url_encoded = text == "url";
        } else if (current == "NextContinuationToken") {
            next = text;
        } else if (parent == "ListAllMyBucketsResult" && current == "ContinuationToken") {
            next = text;
        }
        if (current == "Bucket" && bucket_valid(bucket))
            page.buckets.push_back(bucket);
        if (current == "Contents" && !object.key.empty())
            page.objects.push_back(object);
        names.pop_back();
        return {};
    }

    // Document order over the tree: start, content, end for an element with content; one
    // empty-element event for an element without.
    Status walk(const pugi::xml_node &root) {
        struct Frame {
            pugi::xml_node node;
            pugi::xml_node child;
        };
        std::vector<Frame> stack;
        auto visit = [&](pugi::xml_node node) -> Result<bool> { // true: entered as an open element
            switch (node.type()) {
            case pugi::node_element: {
                std::string_view name = local_name(node.name());
                if (!node.first_child()) {
                    match_root(name);
                    return false;
                }
                start(name);
                return true;
            }
            case pugi::node_pcdata:
                if (!texts.empty() && !decode_references(node.value(), texts.back()))
                    return fail("s3_invalid_response");
                return false;
            case pugi::node_cdata:
                if (!texts.empty())
                    texts.back() += node.value();
                return false;
            case pugi::node_doctype:
                return fail("s3_invalid_response");
            default:
                return false;
            }
        };
        for (pugi::xml_node top = root.first_child(); top; top = top.next_sibling()) {
            if (LX_TRY(visit(top)))
                stack.push_back({top, top.first_child()});
            LX_TRY_VOID(check_limits());
            while (!stack.empty()) {
                auto &frame = stack.back();
                if (!frame.child) {
                    stack.pop_back();
                    LX_TRY_VOID(end());
                    LX_TRY_VOID(check_limits());
                    continue;
                }
                pugi::xml_node child = frame.child;
                frame.child = child.next_sibling();
                if (LX_TRY(visit(child)))
                    stack.push_back({child, child.first_child()});
                LX_TRY_VOID(check_limits());
            }
        }
        return {};
    }
};

Result<std::string> url_decoded(const std::string &text) {
    std::string decoded = support::url::percent_decode(text);
    if (!support::is_utf8(decoded))
        return fail("s3_invalid_response");
    return decoded;
}

} // namespace

Result<Page> parse_list(std::string_view body) {
    if (!support::is_utf8(body))
        return fail("s3_invalid_response");
    pugi::xml_document doc;
    unsigned options = pugi::parse_cdata | pugi::parse_eol | pugi::parse_ws_pcdata | pugi::parse_doctype;
    auto result = doc.load_buffer(body.data(), body.size(), options, pugi::encoding_utf8);
    if (!result)
        return fail("s3_invalid_response");
    Reader reader;
    LX_TRY_VOID(reader.walk(doc));
    if (!reader.root_matched || !reader.names.empty() ||
        (reader.truncated && (!reader.next || reader.next->empty())))
        return fail("s3_invalid_response");
    Page page = std::move(reader.page);
    if (reader.url_encoded) {
        for (auto &object : page.objects)
            object.key = LX_TRY(url_decoded(object.key));
        for (auto &prefix : page.prefixes)
            prefix = LX_TRY(url_decoded(prefix));
    }
    page.next = reader.next;
    return page;
}

support::Json Page::to_json() const {
    support::Json out = support::Json::object();
    out["buckets"] = buckets;
    support::Json list = support::Json::array();
    for (const auto &o : objects) {
        support::Json item = support::Json::object();
        item["key"] = o.key;
        item["etag"] = o.etag;
        item["size"] = o.size;
        list.push_back(std::move(item));
    }
    out["objects"] = std::move(list);
    out["prefixes"] = prefixes;
    out["next"] = next ? support::Json(*next) : support::Json(nullptr);
    return out;
}

} // namespace s3_client
