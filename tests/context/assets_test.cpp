/*
 * Checks how a request path becomes an answer from a table of brotli-compressed files: the key
 * chosen, the body, the content type and the content security policy. The first tests build small
 * tables in memory, where keys, hashes and damaged data can be set freely. The later ones run on
 * the table embedded in this build and compare it with itself and with the pages it holds. Both
 * groups go through assets::respond with the same base policy, so the expected policies are that
 * text plus inserted hashes or nonces.
 */
#include "context/assets.h"

#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <deque>
#include <regex>

#include "context/asset_hash.h"
#include "context/configuration.h"
#include "support/base64.h"
#include "support/digest.h"

namespace {

const std::string POLICY(context::CONTENT_SECURITY_POLICY);

// Compresses in one call. The buffer is sized for the largest possible output plus a small margin,
// then cut to the length the encoder reports.
std::string brotli(const std::string& bytes) {
    std::string out(BrotliEncoderMaxCompressedSize(bytes.size()) + 16, '\0');
    // In and out value: the capacity on entry, the number of bytes written on return.
    size_t size = out.size();
    BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, bytes.size(),
                          reinterpret_cast<const uint8_t*>(bytes.data()), &size, reinterpret_cast<uint8_t*>(out.data()));
    out.resize(size);
    return out;
}

// An in-memory table laid out as the build step lays it out (one bucket, a seed that separates the keys).
class FixtureTable {
public:
    // Stores the files, then searches for a seed that gives each key a slot of its own. Keys must
    // be distinct: two equal keys hash alike under every seed, so the search would not end.
    explicit FixtureTable(std::vector<std::pair<std::string, std::string>> files,
                          std::vector<std::string_view> every_page = {}, std::vector<std::string_view> index_own = {})
        : every_page_(std::move(every_page)), index_own_(std::move(index_own)) {
        for (auto& [key, bytes] : files) {
            keys_.push_back(key);
            data_.push_back(brotli(bytes));
            sizes_.push_back(bytes.size());
        }
        // Twice the keys plus one keeps collisions rare, so a seed turns up quickly: six files get
        // 13 slots. An empty file list still gets one slot, so the size used as divisor is not
        // zero.
        slots_.resize(keys_.size() * 2 + 1);
        for (std::uint32_t seed = 1;; ++seed) {
            // Rebuilt for each seed, so placements from a failed try cannot leak into the next. -1
            // marks a free slot.
            std::vector<int> taken(slots_.size(), -1);
            bool ok = true;
            for (size_t i = 0; i < keys_.size() && ok; ++i) {
                auto s = assets::key_hash(keys_[i], seed) % slots_.size();
                // A slot already taken spoils this seed; the loop condition then stops placing
                // keys and the next seed is tried.
                ok = taken[s] == -1;
                taken[s] = static_cast<int>(i);
            }
            if (!ok)
                continue;
            // One bucket needs one seed, the one that has just placed all keys.
            seeds_ = {seed};
            for (size_t s = 0; s < slots_.size(); ++s)
                if (taken[s] >= 0)
                    slots_[s] = {keys_[taken[s]], data_[taken[s]], sizes_[taken[s]]};
            break;
        }
        pages_.push_back({"/index.html", index_own_});
        // Assigned last because the table looks at these vectors rather than at copies: a later
        // change to slots_ shows through table(), which corrupt relies on. Resizing them after
        // this point would leave the table pointing at old storage.
        table_ = {slots_, seeds_, every_page_, pages_};
    }
    const assets::Table& table() const { return table_; }
    // Swaps the compressed bytes but keeps key and size, so the lookup still finds the entry and
    // only decompression fails. An unknown key changes nothing.
    void corrupt(std::string_view key) {
        for (auto& s : slots_)
            if (s.key == key)
                s.compressed = "not brotli";
    }

private:
    std::deque<std::string> keys_, data_;
    std::vector<std::uint64_t> sizes_;
    std::vector<assets::Entry> slots_;
    std::vector<std::uint32_t> seeds_;
    // The first list applies to all pages, the second to /index.html alone.
    std::vector<std::string_view> every_page_, index_own_;
    std::vector<assets::PageHashes> pages_;
    assets::Table table_;
};

const std::string INDEX = "<!doctype html><html lang=\"en\"><title>Lanternix</title><div id=\"root\"></div></html>";
const std::string SCRIPT = "console.log('interface');";

// The keys cover the ways a path can reach a file: directly, through ".html", through a folder's
// index.html, and through percent escapes for a space and a non-ASCII letter.
FixtureTable interface_files() {
    return FixtureTable({{"/index.html", INDEX},
                         {"/tools-window.html", "<title>Tools</title>"},
                         {"/assets/index.js", SCRIPT},
                         {"/assets/logo.png", "\x89PNG\r\n\x1a\nrest"},
                         {"/docs/index.html", "<title>Docs</title>"},
                         {"/a b/ü.css", "body{}"}},
                        {"'sha256-shell'"}, {"'sha256-page'"});
}

TEST(Assets, RootAnswersTheInterfacePageWithThePolicyAndItsHashes) {
    auto files = interface_files();
    auto r = assets::respond(files.table(), "/", POLICY);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->key, "/index.html");
    EXPECT_EQ(r->body, INDEX);
    EXPECT_EQ(r->content_type, "text/html");
    ASSERT_TRUE(r->content_security_policy);
    // The hashes follow 'self' in script-src, shared ones before the page's own; the other
    // directives stay as they are in the base policy.
    EXPECT_EQ(*r->content_security_policy,
              "default-src 'self'; script-src 'self' 'sha256-shell' 'sha256-page'; style-src 'self' 'unsafe-inline'; "
              "connect-src ipc: http://ipc.localhost; img-src 'self' data: blob: https:; frame-src 'self' blob:; "
              "worker-src 'self' blob:; object-src 'none'; base-uri 'none'");
}

TEST(Assets, RequestFallbacks) {
    auto files = interface_files();
    // The policy flag follows the key that was answered, not the path asked for:
    // "/assets/missing.js" falls back to the interface page and so carries a policy, while the
    // real script does not.
    struct Case {
        std::string path, key;
        bool policy;
    } cases[] = {
        {"", "/index.html", true},
        {"/index.html", "/index.html", true},
        {"/assets/index.js", "/assets/index.js", false},
        {"/assets/index.js/", "/assets/index.js", false}, // one trailing "/" is dropped
        {"assets/index.js", "/assets/index.js", false},
        {"/tools-window", "/tools-window.html", true},
        {"/docs", "/docs/index.html", true},
        {"/docs/", "/docs/index.html", true},
        {"/settings/providers", "/index.html", true}, // a route of the interface
        {"/assets/missing.js", "/index.html", true},
        {"/assets/%69ndex.js", "/assets/index.js", false},
        {"/a%20b/%C3%BC.css", "/a b/ü.css", false},
        {"/ASSETS/index.js", "/index.html", true}, // keys are exact
    };
    // In the escaped cases %69 is "i", %20 is a space, and %C3%BC are the two UTF-8 bytes of "ü",
    // so lookup must happen on the decoded path.
    for (const auto& c : cases) {
        auto r = assets::respond(files.table(), c.path, POLICY);
        ASSERT_TRUE(r) << c.path;
        EXPECT_EQ(r->key, c.key) << c.path;
        EXPECT_EQ(r->content_security_policy.has_value(), c.policy) << c.path;
    }
    EXPECT_EQ(assets::respond(files.table(), "/assets/%69ndex.js", POLICY)->body, SCRIPT);
    EXPECT_EQ(assets::respond(files.table(), "/assets/logo.png", POLICY)->content_type, "image/png");
    EXPECT_EQ(assets::respond(files.table(), "/assets/index.js", POLICY)->content_type, "text/javascript");
}

// The last fallback needs /index.html in the table. Without it "/" is an error, while a key that
// exists is still answered.
TEST(Assets, WithoutTheInterfacePageAMissingPathIsNotFound) {
    FixtureTable files({{"/assets/index.js", SCRIPT}});
    EXPECT_EQ(assets::respond(files.table(), "/", POLICY).error(), "not found");
    EXPECT_EQ(assets::respond(files.table(), "/assets/index.js", POLICY)->body, SCRIPT);
}

// Damaged data counts as a missing file: get returns nothing and respond goes on to the interface
// page instead of reporting an error.
TEST(Assets, AnEntryThatDoesNotDecompressIsAbsent) {
    auto files = interface_files();
    files.corrupt("/assets/index.js");
    EXPECT_FALSE(files.table().get("/assets/index.js"));
    EXPECT_EQ(assets::respond(files.table(), "/assets/index.js", POLICY)->key, "/index.html");
}

TEST(Assets, NoncePlaceholdersGetAFreshNonceEachResponse) {
    std::string page = "<script nonce=\"__LX_SCRIPT_NONCE__\">x()</script><style nonce=\"__LX_STYLE_NONCE__\"></style>";
    FixtureTable files({{"/index.html", page}});
    auto a = assets::respond(files.table(), "/", POLICY);
    auto b = assets::respond(files.table(), "/", POLICY);
    ASSERT_TRUE(a && b);
    std::smatch m;
    // Takes the nonce out of the served page, since the policy must name that same value for a
    // browser to run the script.
    ASSERT_TRUE(std::regex_search(a->body, m, std::regex("<script nonce=\"([^\"]+)\">")));
    std::string nonce = m[1];
    EXPECT_EQ(a->body.find("__LX_"), std::string::npos);
    EXPECT_NE(a->content_security_policy->find("script-src 'self' 'nonce-" + nonce + "'"), std::string::npos);
    EXPECT_NE(a->content_security_policy->find("style-src 'self' 'unsafe-inline' 'nonce-"), std::string::npos);
    // The page is the same in both answers, so the bodies can differ only in their nonces.
    EXPECT_NE(a->body, b->body);
}

TEST(Assets, PercentDecoding) {
    EXPECT_EQ(assets::percent_decode("%E2%80%94"), "—");
    EXPECT_EQ(assets::percent_decode("100%"), "100%");
    // Escapes without two hex digits stay in the text as written.
    EXPECT_EQ(assets::percent_decode("%zz%4"), "%zz%4");
    // The literal is split before "b" because a hex escape takes in all hex digits that follow,
    // and "b" is one.
    EXPECT_EQ(assets::percent_decode("a%FFb"), "a\xEF\xBF\xBD" "b");         // invalid UTF-8 is replaced
    EXPECT_EQ(assets::percent_decode("%C3"), "\xEF\xBF\xBD");                // truncated sequence
    // These three bytes would encode U+D800, which UTF-8 forbids, and each byte gets its own
    // replacement character.
    EXPECT_EQ(assets::percent_decode("%ED%A0%80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"); // surrogate
}

// The table built from the distribution folder of this build.
TEST(EmbeddedAssets, EveryEntryIsFoundAndDecompresses) {
    const auto& table = assets::embedded();
    auto entries = table.entries();
    ASSERT_FALSE(entries.empty());
    for (const auto* e : entries) {
        // Compares pointers: find must return the table's own entry, not an equal one.
        EXPECT_EQ(table.find(e->key), e);
        auto bytes = table.get(e->key);
        ASSERT_TRUE(bytes) << e->key;
        EXPECT_EQ(bytes->size(), e->size);
        // Small or incompressible files may grow under brotli, here by at most 15 bytes.
        EXPECT_LT(e->compressed.size(), e->size + 16);
    }
    // A hash sends any string to some slot, so find has to compare the key itself; these near
    // misses would otherwise return a wrong entry.
    for (auto key : {"", "/", "index.html", "/INDEX.HTML", "/index.htm", "/assets"})
        EXPECT_EQ(table.find(key), nullptr) << key;
    for (auto page : {"/index.html", "/tools-window.html", "/terminal-window.html"})
        EXPECT_TRUE(table.find(page)) << page;
}

TEST(EmbeddedAssets, ThePagePolicyAllowsItsInlineScriptsByHash) {
    auto r = assets::respond(assets::embedded(), "/", POLICY);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->key, "/index.html");
    EXPECT_NE(r->body.find("<title>Lanternix</title>"), std::string::npos);
    EXPECT_NE(r->body.find("id=\"root\""), std::string::npos);
    // Every inline script of the page must be allowed by a hash in script-src, and nothing else
    // added; our own pages carry none, so only the shell's page scripts are hashed.
    std::string policy = *r->content_security_policy;
    std::smatch m;
    // Captures up to the next semicolon, so a hash in another directive cannot satisfy the checks
    // below.
    ASSERT_TRUE(std::regex_search(policy, m, std::regex("script-src ([^;]*)")));
    std::string script_src = m[1];
    EXPECT_TRUE(script_src.starts_with("'self'"));
    // Matches script tags without attributes, so scripts with a src or a nonce are not counted.
    std::regex inline_script("<script>([^<]*)</script>");
    int inline_scripts = 0;
    for (std::sregex_iterator it(r->body.begin(), r->body.end(), inline_script), end; it != end; ++it) {
        // A policy hash covers the exact text between the tags, whitespace included, so the
        // captured text is hashed unchanged.
        auto digest = support::sha256((*it)[1].str());
        std::string hash = "'sha256-" +
                           support::base64_encode(std::string_view(reinterpret_cast<const char*>(digest.data()), 32)) +
                           "'";
        EXPECT_NE(script_src.find(hash), std::string::npos) << hash;
        ++inline_scripts;
    }
    // The loop shows that each inline script has a hash; equal counts show that no hash is left
    // over.
    EXPECT_EQ(assets::embedded().hashes("/index.html").size(), static_cast<size_t>(inline_scripts));
    for (auto page : {"/index.html", "/tools-window.html", "/terminal-window.html"})
        EXPECT_EQ(assets::embedded().hashes(page).size(), assets::embedded().hashes("/index.html").size()) << page;
}

TEST(EmbeddedAssets, OwnPages) {
    const auto& table = assets::embedded();
    auto tools = assets::respond(table, "/tools-window", POLICY);
    ASSERT_TRUE(tools);
    EXPECT_EQ(tools->key, "/tools-window.html");
    EXPECT_NE(tools->body.find("<title>Tools — Lanternix</title>"), std::string::npos);
    auto terminal = assets::respond(table, "/terminal-window.html", POLICY);
    EXPECT_NE(terminal->body.find("<title>Terminal — Lanternix</title>"), std::string::npos);
    EXPECT_EQ(assets::respond(table, "/settings", POLICY)->key, "/index.html");
    // A script with "/" appended answers the script itself, without a policy.
    auto script = assets::respond(table, "/assets/index.js/", POLICY);
    ASSERT_TRUE(script);
    EXPECT_EQ(script->key, "/assets/index.js");
    EXPECT_FALSE(script->content_security_policy);
    // %69 is "i" and %2E is the dot, so this decodes to the script's own key.
    EXPECT_EQ(assets::respond(table, "/assets/%69ndex%2Ejs", POLICY)->body, script->body);
}

} // namespace
