// Build step: compresses the interface's distribution folder with Brotli into a generated C++ source
// that holds the read-only asset table (assets::embedded()), its perfect-hash index and the script
// hashes that the pages' content-security policy needs.
//
//   lx_embed_assets --dist DIR --out FILE [--page-script FILE]... [--quality N]
//
// --page-script names a script that the shell places into every page; its hash goes with every page.
// Each page's own inline scripts are hashed for that page alone.
#include <brotli/encode.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "context/asset_hash.h"
#include "support/base64.h"
#include "support/digest.h"

namespace fs = std::filesystem;

namespace {

struct Asset {
    std::string key;
    std::string compressed;
    std::uint64_t size;
};

[[noreturn]] void die(const std::string& message) {
    std::cerr << "lx_embed_assets: " << message << "\n";
    std::exit(1);
}

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        die("cannot read " + path.string());
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

std::string compress(const std::string& bytes, const std::string& key, int quality) {
    auto mode = BROTLI_MODE_GENERIC;
    for (const char* ext : {".html", ".js", ".mjs", ".css", ".svg", ".json", ".txt", ".map"})
        if (key.ends_with(ext))
            mode = BROTLI_MODE_TEXT;
    if (key.ends_with(".woff2") || key.ends_with(".woff") || key.ends_with(".ttf"))
        mode = BROTLI_MODE_FONT;
    std::size_t bound = BrotliEncoderMaxCompressedSize(bytes.size());
    if (bound == 0)
        bound = bytes.size() + 1024;
    std::string out(bound, '\0');
    std::size_t size = out.size();
    if (!BrotliEncoderCompress(quality, BROTLI_DEFAULT_WINDOW, mode, bytes.size(),
                               reinterpret_cast<const std::uint8_t*>(bytes.data()), &size,
                               reinterpret_cast<std::uint8_t*>(out.data())))
        die("Brotli could not compress " + key);
    out.resize(size);
    return out;
}

std::string lower(std::string_view s) {
    std::string out(s);
    std::ranges::transform(out, out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

std::string hash_source(std::string_view script) {
    auto d = support::sha256(script);
    return "'sha256-" + support::base64_encode(std::string_view(reinterpret_cast<const char*>(d.data()), d.size())) + "'";
}

// The hashes of a page's inline scripts (script elements without a src attribute), in page order.
std::vector<std::string> inline_script_hashes(const std::string& html) {
    std::vector<std::string> out;
    std::string low = lower(html);
    std::size_t at = 0;
    while ((at = low.find("<script", at)) != std::string::npos) {
        std::size_t tag_end = low.find('>', at);
        if (tag_end == std::string::npos)
            break;
        std::string_view tag(low.data() + at + 7, tag_end - at - 7);
        std::size_t close = low.find("</script", tag_end);
        if (close == std::string::npos)
            break;
        bool external = false;
        for (std::size_t s = tag.find("src"); s != std::string_view::npos; s = tag.find("src", s + 3)) {
            bool starts_word = s > 0 && (tag[s - 1] == ' ' || tag[s - 1] == '\t' || tag[s - 1] == '\n');
            std::size_t after = s + 3;
            while (after < tag.size() && tag[after] == ' ')
                ++after;
            if (starts_word && after < tag.size() && tag[after] == '=')
                external = true;
        }
        if (!external && !(tag.size() && tag.back() == '/'))
            out.push_back(hash_source(std::string_view(html).substr(tag_end + 1, close - tag_end - 1)));
        at = close;
    }
    return out;
}

// Hash and displace: keys are grouped into buckets by a first hash; the largest buckets first, each
// bucket searches for a seed that sends all its keys to free slots.
bool place(const std::vector<Asset>& assets, std::size_t slot_count, std::vector<std::uint32_t>& seeds,
           std::vector<int>& slots) {
    std::size_t bucket_count = std::max<std::size_t>(1, assets.size());
    std::vector<std::vector<std::size_t>> buckets(bucket_count);
    for (std::size_t i = 0; i < assets.size(); ++i)
        buckets[assets::key_hash(assets[i].key, 0) % bucket_count].push_back(i);
    std::vector<std::size_t> order(bucket_count);
    for (std::size_t b = 0; b < bucket_count; ++b)
        order[b] = b;
    std::ranges::stable_sort(order, [&](auto a, auto b) { return buckets[a].size() > buckets[b].size(); });
    seeds.assign(bucket_count, 0);
    slots.assign(slot_count, -1);
    for (auto b : order) {
        if (buckets[b].empty())
            break;
        bool placed = false;
        for (std::uint32_t seed = 1; seed < 1'000'000 && !placed; ++seed) {
            std::vector<std::size_t> taken;
            for (auto i : buckets[b]) {
                std::size_t s = assets::key_hash(assets[i].key, seed) % slot_count;
                if (slots[s] != -1 || std::ranges::find(taken, s) != taken.end())
                    break;
                taken.push_back(s);
            }
            if (taken.size() != buckets[b].size())
                continue;
            for (std::size_t k = 0; k < taken.size(); ++k)
                slots[taken[k]] = static_cast<int>(buckets[b][k]);
            seeds[b] = seed;
            placed = true;
        }
        if (!placed)
            return false;
    }
    return true;
}

// A C++ string literal of any bytes: printable ASCII as is, everything else as a three-digit octal
// escape (octal escapes never swallow the following character, unlike hexadecimal ones).
void write_literal(std::ostream& out, std::string_view bytes) {
    out << '"';
    std::size_t column = 0;
    for (unsigned char c : bytes) {
        if (column >= 120) {
            out << "\"\n    \"";
            column = 0;
        }
        if (c >= 0x20 && c < 0x7f && c != '"' && c != '\\' && c != '?') {
            out << static_cast<char>(c);
            column += 1;
        } else {
            char buf[5];
            std::snprintf(buf, sizeof buf, "\\%03o", c);
            out << buf;
            column += 4;
        }
    }
    out << '"';
}

} // namespace

int main(int argc, char** argv) {
    fs::path dist, out_path;
    std::vector<fs::path> page_scripts;
    int quality = BROTLI_MAX_QUALITY;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc)
                die("missing value after " + arg);
            return argv[++i];
        };
        if (arg == "--dist")
            dist = value();
        else if (arg == "--out")
            out_path = value();
        else if (arg == "--page-script")
            page_scripts.emplace_back(value());
        else if (arg == "--quality")
            quality = std::stoi(value());
        else
            die("unknown argument " + arg);
    }
    if (dist.empty() || out_path.empty())
        die("usage: lx_embed_assets --dist DIR --out FILE [--page-script FILE]... [--quality N]");
    if (!fs::is_directory(dist))
        die("distribution folder " + dist.string() + " does not exist");

    std::vector<Asset> assets;
    std::map<std::string, std::vector<std::string>> page_hashes;
    std::vector<fs::path> files;
    for (const auto& e : fs::recursive_directory_iterator(dist))
        if (e.is_regular_file())
            files.push_back(e.path());
    std::ranges::sort(files); // the same folder always gives the same source
    for (const auto& file : files) {
        std::string key = "/" + fs::relative(file, dist).generic_string();
        std::string bytes = read_file(file);
        if (key.ends_with(".html"))
            page_hashes[key] = inline_script_hashes(bytes);
        assets.push_back({key, compress(bytes, key, quality), bytes.size()});
    }
    std::vector<std::string> script_hashes;
    for (const auto& script : page_scripts)
        script_hashes.push_back(hash_source(read_file(script)));

    std::vector<std::uint32_t> seeds;
    std::vector<int> slots;
    std::size_t slot_count = assets.size() + assets.size() / 4 + 1;
    while (!place(assets, slot_count, seeds, slots))
        slot_count += slot_count / 4 + 1;

    std::ostringstream src;
    src << "// Generated by lx_embed_assets from the interface's distribution folder; do not edit.\n"
        << "#include <array>\n#include <cstdint>\n#include <string_view>\n\n#include \"context/assets.h\"\n\n"
        << "namespace assets {\nnamespace {\n\nusing namespace std::string_view_literals;\n\n";
    for (std::size_t i = 0; i < assets.size(); ++i) {
        src << "constexpr char DATA_" << i << "[] = ";
        write_literal(src, assets[i].compressed);
        src << ";\n";
    }
    src << "\nconstexpr std::array<Entry, " << slots.size() << "> SLOTS{{\n";
    for (int index : slots) {
        if (index < 0) {
            src << "    {},\n";
            continue;
        }
        const auto& a = assets[index];
        src << "    {";
        write_literal(src, a.key);
        src << "sv, std::string_view(DATA_" << index << ", " << a.compressed.size() << "), " << a.size << "},\n";
    }
    src << "}};\n\nconstexpr std::array<std::uint32_t, " << seeds.size() << "> SEEDS{{";
    for (std::size_t i = 0; i < seeds.size(); ++i)
        src << (i ? ", " : "") << seeds[i];
    src << "}};\n\nconstexpr std::array<std::string_view, " << script_hashes.size() << "> SCRIPT_HASHES{{\n";
    for (const auto& h : script_hashes)
        src << "    \"" << h << "\"sv,\n";
    src << "}};\n\n";
    std::size_t page = 0;
    for (const auto& [key, hashes] : page_hashes) {
        src << "constexpr std::array<std::string_view, " << hashes.size() << "> PAGE_" << page++ << "{{\n";
        for (const auto& h : hashes)
            src << "    \"" << h << "\"sv,\n";
        src << "}};\n";
    }
    src << "\nconst std::array<PageHashes, " << page_hashes.size() << "> PAGES{{\n";
    page = 0;
    for (const auto& [key, hashes] : page_hashes) {
        src << "    {";
        write_literal(src, key);
        src << "sv, PAGE_" << page++ << "},\n";
    }
    src << "}};\n\nconst Table TABLE{SLOTS, SEEDS, SCRIPT_HASHES, PAGES};\n\n} // namespace\n\n"
        << "const Table& embedded() { return TABLE; }\n\n} // namespace assets\n";

    // Written beside the target and renamed, so an interrupted build never leaves half a source.
    fs::create_directories(out_path.parent_path());
    fs::path tmp = out_path;
    tmp += ".tmp";
    {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        out << src.str();
        if (!out.flush())
            die("cannot write " + tmp.string());
    }
    fs::rename(tmp, out_path);
    return 0;
}
