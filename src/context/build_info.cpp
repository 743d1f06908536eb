/*
 * Answers whether a feature key belongs to this build and whether a file counts as source code,
 * using tables computed by the compiler. The included key list is sorted by length, and a second
 * table marks where each length starts, so a lookup is a short binary search that ends in a
 * position. That position also indexes the shared array of atomic switches, which the testing
 * functions flip and enabled() reads. The switches can only take a listed key away; an unlisted
 * key has no position and stays off.
 */
#include "context/build_info.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>

#include "context/build_info_testing.h"

namespace build_info {

namespace {

constexpr std::string_view LISTED[] = {
#define LX_FEATURE_KEY(key) key,
#include "context/build_features.inc" // also defines LX_FEATURE_SIGNATURE and LX_FEATURE_COUNT
#undef LX_FEATURE_KEY
};
constexpr std::size_t COUNT = std::size(LISTED);
static_assert(COUNT == LX_FEATURE_COUNT);

constexpr std::size_t MAX_LENGTH = 96;
// A longer key would fall outside FIRST and index_of would refuse it, so the build stops here
// until MAX_LENGTH is raised.
static_assert(std::ranges::all_of(LISTED, [](std::string_view key) { return key.size() <= MAX_LENGTH; }));

// The keys ordered by length, then by bytes, so that a lookup only ever compares a key with
// the few keys of its own length.
constexpr auto BY_LENGTH = [] {
    std::array<std::string_view, COUNT> keys{};
    std::ranges::copy(LISTED, keys.begin());
    std::ranges::sort(keys, [](std::string_view a, std::string_view b) {
        return a.size() != b.size() ? a.size() < b.size() : a < b;
    });
    return keys;
}();

// Keys of length n are BY_LENGTH[FIRST[n]] up to BY_LENGTH[FIRST[n + 1]].
constexpr auto FIRST = [] {
    // Two more slots than MAX_LENGTH, because the end of the longest slice is read from
    // FIRST[MAX_LENGTH + 1].
    std::array<std::uint16_t, MAX_LENGTH + 2> first{};
    std::size_t at = 0;
    for (std::size_t length = 0; length <= MAX_LENGTH + 1; ++length) {
        // Counts the keys shorter than `length`; `at` only moves forward, so one pass fills the
        // table. With key lengths 3, 3 and 5, FIRST[3] is 0, FIRST[4] and FIRST[5] are 2 and
        // FIRST[6] is 3, so length 4 gets an empty slice.
        while (at < COUNT && BY_LENGTH[at].size() < length)
            ++at;
        first[length] = static_cast<std::uint16_t>(at);
    }
    return first;
}();

constexpr std::string_view SIGNATURE = LX_FEATURE_SIGNATURE;
static_assert(SIGNATURE.size() == 64);
static_assert(std::ranges::all_of(SIGNATURE, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }));

// Keys turned off by tests (build_info::testing); all false outside tests.
constinit std::array<std::atomic<bool>, COUNT> g_disabled{};

constexpr std::size_t NOT_LISTED = COUNT;

constexpr std::size_t index_of(std::string_view key) noexcept {
    // Must come before the table reads: a key of 97 bytes would otherwise read FIRST[98], past the
    // end.
    if (key.size() > MAX_LENGTH)
        return NOT_LISTED;
    auto begin = BY_LENGTH.begin() + FIRST[key.size()];
    auto end = BY_LENGTH.begin() + FIRST[key.size() + 1];
    // Inside one slice the lengths are equal, so BY_LENGTH is in plain byte order there, as the
    // search requires.
    auto found = std::lower_bound(begin, end, key);
    if (found == end || *found != key)
        return NOT_LISTED;
    return static_cast<std::size_t>(found - BY_LENGTH.begin());
}

static_assert(index_of("git.diff") != NOT_LISTED);
static_assert(index_of("integrations.providers.beehiiv.library.templates.resolveConflicts") != NOT_LISTED);
static_assert(index_of("") == NOT_LISTED);

constexpr std::string_view LANGUAGE_FILE_NAMES[] = {"gemfile",  "podfile",   "pkgbuild",    "rakefile",
                                                    "brewfile", "fastfile",  "guardfile",   "vagrantfile"};

constexpr std::string_view LANGUAGE_EXTENSIONS[] = {
    "c",    "h",    "s",    "r",                                                              //
    "py",   "sh",   "cs",   "cc",   "hh",   "rs",   "go",   "kt",   "rb",   "ru",             //
    "sql",  "pyw",  "pyi",  "zsh",  "ksh",  "csx",  "ps1",  "cpp",  "cxx",  "c++",  "hpp",    //
    "hxx",  "h++",  "ixx",  "php",  "kts",  "lua",  "asm",  "yml",  "erb",  "mdx",            //
    "bash", "java", "psd1", "psm1", "cppm", "php3", "php4", "php5", "php7", "php8", "rake",   //
    "dart", "yaml",                                                                           //
    "phtml", "swift", "astro",                                                                //
    "gemspec", "feature",                                                                     //
};

template <std::size_t N> constexpr bool listed(const std::string_view (&list)[N], std::string_view word) noexcept {
    return std::ranges::find(list, word) != std::end(list);
}

} // namespace

bool enabled(std::string_view key) noexcept {
    auto index = index_of(key);
    // The acquire load pairs with the release writes of the testing functions.
    return index != NOT_LISTED && !g_disabled[index].load(std::memory_order_acquire);
}

bool programming_language_file(std::string_view file_name, std::string_view extension) noexcept {
    return listed(LANGUAGE_FILE_NAMES, file_name) || (!extension.empty() && listed(LANGUAGE_EXTENSIONS, extension));
}

std::string_view feature_signature() noexcept { return SIGNATURE; }

namespace testing {

bool disable(std::string_view key) noexcept {
    auto index = index_of(key);
    if (index == NOT_LISTED)
        return false;
    // The exchange reports the earlier state, so only the call that really turned the key off gets
    // true. A nested ScopedDisable for the same key gets false and leaves the restoring to the
    // outer one.
    return !g_disabled[index].exchange(true, std::memory_order_acq_rel);
}

void restore(std::string_view key) noexcept {
    if (auto index = index_of(key); index != NOT_LISTED)
        g_disabled[index].store(false, std::memory_order_release);
}

void restore_all() noexcept {
    for (auto& disabled : g_disabled)
        disabled.store(false, std::memory_order_release);
}

} // namespace testing

} // namespace build_info
