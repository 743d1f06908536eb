/*
 * Runs spelling commands against the platform's spell checker and turns its answers into UTF-16
 * ranges or short word lists. A command passes its feature gate, then its input checks, and hands
 * work to the main thread, which finds or creates the document's tag in a shared table. A check
 * also registers its request identifier there, and the answer counts only while that identifier
 * and tag are still in place. Command and completion share a reply slot, so whichever finishes
 * first settles the outcome. Closing a document or window drops its table entries, which turns
 * late answers stale.
 */
#include "editor/spellcheck.h"

#include <unicode/unistr.h>
#include <unicode/utf16.h>
#include <unicode/utf8.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <semaphore>
#include <set>

#include "context/build_info.h"
#include "platform/shell.h"
#include "platform/spell.h"
#include "project/project.h"
#include "support/digest.h"
#include "support/guarded.h"
#include "support/json.h"

namespace spellcheck {

namespace {

constexpr const char *UNAVAILABLE = "spelling_unavailable";
constexpr const char *LIMIT = "spelling_limit";
constexpr const char *STALE = "spelling_stale";

// An identifier enters pending in native::check and leaves through collect, through the clean-up
// in spelling_check, or with the whole entry on close.
struct SpellDocument {
    platform::spell::Tag tag = 0;
    std::set<std::string> pending;
};

// Keyed by doc_key. The transparent std::less<> lets a string_view be looked up without building a
// string.
support::Guarded<std::map<std::string, SpellDocument, std::less<>>> &documents() {
    static support::Guarded<std::map<std::string, SpellDocument, std::less<>>> table;
    return table;
}

// At most two checks wait for the spell checker at once.
std::counting_semaphore<2> &permits() {
    static std::counting_semaphore<2> pool(2);
    return pool;
}

// Both are atomic because command threads and the main thread read them without a lock.
std::atomic<platform::spell::Checker *> checker_override{nullptr};
std::atomic<std::int64_t> check_wait_ms{CHECK_WAIT.count()};

platform::spell::Checker &checker() {
    // Loaded once into a local, so the pointer tested is the pointer returned even if the override
    // changes in between.
    if (auto *c = checker_override.load())
        return *c;
    return platform::spell::shared();
}

// Ranges are counted in UTF-16 code units, so limits and range ends have to be tested on this form
// and not on UTF-8 bytes.
std::u16string utf16(std::string_view text) {
    icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), text.size()));
    return std::u16string(u.getBuffer(), static_cast<std::size_t>(u.length()));
}

// ---- The spell checker's side; main thread only ----
namespace native {

Result<Dictionaries> dictionaries() {
    auto &c = checker();
    // The revision is still empty when the record is hashed below, so the digest depends on the
    // other four fields alone: equal lists and settings give an equal revision.
    Dictionaries record{c.available_languages(), c.preferred_languages(), c.language(),
                        c.automatically_identifies_languages(), ""};
    try {
        record.revision = support::sha256_hex(support::dump(support::Json(record)));
    } catch (...) {
        return fail(UNAVAILABLE);
    }
    return record;
}

// Finds the document's tag or makes one. The limit applies to new documents only: with 128 entries
// a known key still gets its tag, while a 129th key fails.
Result<platform::spell::Tag> tag(const std::string &key) {
    auto table = documents().lock();
    if (!table)
        return fail(UNAVAILABLE);
    if (auto it = (*table)->find(key); it != (*table)->end())
        return it->second.tag;
    if ((*table)->size() >= DOCUMENT_LIMIT)
        return fail(LIMIT);
    auto fresh = checker().unique_tag();
    (*table)->emplace(key, SpellDocument{fresh, {}});
    return fresh;
}

// The list is fetched anew on each call and names must match exactly, so a dictionary removed
// since the last request is refused.
Status available(const std::string &dictionary) {
    auto record = LX_TRY(dictionaries());
    for (const auto &name : record.available)
        if (name == dictionary)
            return {};
    return fail("spelling_dictionary");
}

// The entry goes first and takes its pending identifiers with it, so an answer that arrives
// afterwards finds nothing to match and is stale.
void close(const std::string &key) {
    std::optional<platform::spell::Tag> tag;
    if (auto table = documents().lock()) {
        if (auto it = (*table)->find(key); it != (*table)->end()) {
            tag = it->second.tag;
            (*table)->erase(it);
        }
    }
    // The table lock ended with the if statement above, so the checker is called without it.
    if (tag)
        checker().close_spell_document(*tag);
}

// Whichever of an early error and the completion answers first takes the sender.
struct ReplySlot {
    // Guards sender. native::check takes the table lock while holding this mutex, so code that
    // holds the table lock must not take this one.
    std::mutex mutex;
    // Empty once an answer was sent or the waiting command gave up.
    std::optional<runtime::Sender<Result<Checked>>> sender;
    // Set once this check's identifier is in the document's pending set: only then is it this
    // check's to remove.
    std::atomic<bool> registered{false};
    // The sender is swapped out under the mutex and used after it is released. A second call finds
    // none and does nothing.
    void send(Result<Checked> value) {
        std::optional<runtime::Sender<Result<Checked>>> taken;
        {
            std::lock_guard lock(mutex);
            taken.swap(sender);
        }
        if (taken)
            taken->send(std::move(value));
    }
};

// The spell checker's answer, on a thread of its choosing.
Result<Checked> collect(const std::string &key, const std::string &request_id, const std::u16string &text,
                        const std::string &dictionary, platform::spell::Tag tag,
                        const std::optional<std::vector<platform::spell::CheckingResult>> &checked_words) {
    auto table = documents().lock();
    if (!table)
        return fail(UNAVAILABLE);
    auto it = (*table)->find(key);
    // Stale covers a closed document, one closed and opened again under another tag, and an
    // identifier already withdrawn. The erase comes last so that it touches only the matching
    // document, and before the test for results so that a failed answer also frees its pending
    // place.
    if (it == (*table)->end() || it->second.tag != tag || it->second.pending.erase(request_id) == 0)
        return fail(STALE);
    // A dictionary that cannot be loaded judges no word; reporting every word would be a lie.
    if (!checked_words)
        return fail(UNAVAILABLE);
    const auto &results = *checked_words;
    // Partial is judged on results of every type, before filtering: with 130 results the first 128
    // are examined and partial is true, even if few of them are spelling results.
    Checked checked{request_id, dictionary, {}, results.size() > RESULT_LIMIT};
    for (std::size_t i = 0; i < std::min(results.size(), RESULT_LIMIT); ++i) {
        const auto &r = results[i];
        if (!(r.type & platform::spell::SPELLING))
            continue;
        std::uint64_t from = r.location;
        // A sum that wraps round would look like a small, plausible end. It becomes UINT64_MAX
        // instead, which valid_range refuses as past the text.
        std::uint64_t to = r.location + r.length < r.location ? UINT64_MAX : r.location + r.length;
        if (valid_range(text, from, to))
            checked.ranges.push_back({from, to});
    }
    return checked;
}

// Every path answers through the slot: an early error at once, otherwise the checker's completion.
void check(const std::string &key, const std::string &request_id, const std::string &text,
           std::u16string units, const std::string &dictionary, std::shared_ptr<ReplySlot> reply) {
    // The lambda gives the LX_TRY macros a Result to return into, and its end releases both locks
    // before request_checking, so a completion that ran immediately could still take them.
    auto started = [&]() -> Result<platform::spell::Tag> {
        LX_TRY_VOID(available(dictionary));
        auto tag = LX_TRY(native::tag(key));
        // Registered only while the command still waits (the slot holds its sender), so a command
        // that gave up never leaves an identifier pending behind it.
        std::lock_guard waiting(reply->mutex);
        // The waiting command has gone, so this error reaches nobody; returning it just keeps the
        // request from being started.
        if (!reply->sender)
            return fail(STALE);
        auto table = documents().lock();
        if (!table)
            return fail(UNAVAILABLE);
        // native::tag released the table lock before returning, so the entry is looked up again
        // and may be gone.
        auto it = (*table)->find(key);
        if (it == (*table)->end())
            return fail(STALE);
        // Refuses a 33rd pending check, and an identifier already pending, since two checks
        // sharing one could not be told apart in collect.
        if (it->second.pending.size() >= PENDING_LIMIT || it->second.pending.count(request_id))
            return fail(LIMIT);
        it->second.pending.insert(request_id);
        // Set under the slot's mutex. spelling_check clears the sender under the same mutex before
        // reading this flag, so it can't miss a registration that is about to happen.
        reply->registered = true;
        return tag;
    }();
    if (!started) {
        reply->send(fail(started.error()));
        return;
    }
    auto tag = *started;
    // The completion owns copies of its data and a share of the slot, so it can run after
    // spelling_check has timed out and returned.
    checker().request_checking(text, dictionary, tag,
                               [key, request_id, units = std::move(units), dictionary, tag,
                                reply](std::optional<std::vector<platform::spell::CheckingResult>> results) {
                                   reply->send(collect(key, request_id, units, dictionary, tag, results));
                               });
}

} // namespace native

// Runs `fn` on the main thread and waits for it without a time limit.
template <class T> Result<T> on_main(shell::App &app, std::function<Result<T>()> fn) {
    // Two results are nested: the outer one tells whether the task ran and becomes UNAVAILABLE on
    // failure, the inner one is fn's own and passes through unchanged.
    auto answer = app.run_on_main<Result<T>>(std::move(fn)).wait();
    if (!answer)
        return fail(UNAVAILABLE);
    return std::move(*answer);
}

bool has_nul(std::string_view text) {
    return text.find('\0') != std::string_view::npos;
}

} // namespace

void to_json(nlohmann::ordered_json &json, const Dictionaries &record) {
    json = nlohmann::ordered_json{{"available", record.available},
                                  {"preferred", record.preferred},
                                  {"current", record.current},
                                  {"automatic", record.automatic},
                                  {"revision", record.revision}};
}

void to_json(nlohmann::ordered_json &json, const WordRange &range) {
    json = nlohmann::ordered_json{{"from", range.from}, {"to", range.to}};
}

void to_json(nlohmann::ordered_json &json, const Checked &record) {
    json = nlohmann::ordered_json{{"requestId", record.requestId},
                                  {"dictionary", record.dictionary},
                                  {"ranges", record.ranges},
                                  {"partial", record.partial}};
}

// The kind completes the last key: "checking" needs "email.checks.spelling.checking" as well as
// the three shared gates.
bool enabled(std::string_view kind) {
    return build_info::enabled("email.checks.enabled") &&
           build_info::enabled("email.checks.spelling.enabled") &&
           build_info::enabled("email.checks.spelling.nsspellchecker") &&
           build_info::enabled("email.checks.spelling." + std::string(kind));
}

// Only success matters, so the resolved path is dropped. Commands that wait call this before and
// after the wait, as the window may have changed project meanwhile.
Status context(project::Workspace &workspace, std::string_view window, std::string_view root,
               std::string_view document) {
    auto project = LX_TRY(workspace.lock(window));
    auto selected = LX_TRY(project::selected_for(project.root(), std::filesystem::path(std::string(root))));
    LX_TRY(project::resolve(selected, document));
    return {};
}

// Without the separators, label "a" with root "bc" and label "ab" with root "c" would share a key.
// closed() also relies on the one after the label.
std::string doc_key(std::string_view label, std::string_view root, std::string_view document) {
    std::string key(label);
    key.push_back('\0');
    key.append(root);
    key.push_back('\0');
    key.append(document);
    return key;
}

bool valid_word(std::string_view word) {
    std::size_t count = 0;
    for (int32_t i = 0, n = static_cast<int32_t>(word.size()); i < n;) {
        UChar32 c;
        // Steps i past one whole code point and sets c negative for malformed UTF-8.
        U8_NEXT(word.data(), i, n, c);
        if (c < 0)
            return false;
        if (c <= 0x1F || (c >= 0x7F && c <= 0x9F))
            return false;
        // Wider spaces count too: two words joined by U+00A0 or U+3000 are refused just as with a
        // plain space.
        if ((c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
            (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
            c == 0x3000)
            return false;
        ++count;
    }
    // Code points are counted, not bytes: 80 letters of two bytes each pass at 160 bytes, and an
    // empty word fails.
    return count >= 1 && count <= 80;
}

bool valid_range(std::u16string_view text, std::uint64_t from, std::uint64_t to) {
    if (from >= to || to > text.size())
        return false;
    // Neither end may split a surrogate pair.
    auto splits = [&](std::uint64_t at) {
        // In "a", a surrogate pair, "b" (four units), offset 2 falls inside the pair, so 0 to 2 is
        // refused and 1 to 3 accepted. The bounds tests keep both indexes inside the text.
        return at > 0 && at < text.size() && U16_IS_LEAD(text[at - 1]) && U16_IS_TRAIL(text[at]);
    };
    return !splits(from) && !splits(to);
}

Result<Dictionaries> spelling_dictionaries(shell::App &app) {
    if (!enabled("discovery"))
        return fail("spelling_disabled");
    return on_main<Dictionaries>(app, [] { return native::dictionaries(); });
}

Result<Checked> spelling_check(shell::App &app, project::Workspace &workspace, std::string_view window,
                               std::string_view root, std::string_view document, std::string request_id,
                               std::string_view text, std::string dictionary) {
    if (!enabled("checking"))
        return fail("spelling_disabled");
    LX_TRY_VOID(context(workspace, window, root, document));
    std::u16string units = utf16(text);
    // The text limit is in UTF-16 units, while the identifier and dictionary limits are in bytes.
    if (units.size() > TEXT_LIMIT || has_nul(text) || request_id.empty() || request_id.size() > 128 ||
        dictionary.size() > 80)
        return fail(LIMIT);

    // Waits without a time limit; the check's own time limit starts only after a permit is held.
    permits().acquire();
    // Gives the permit back on every return below, including those inside the LX_TRY macros.
    struct Release {
        ~Release() { permits().release(); }
    } release;
    // The wait for a permit can be long, so the project is checked again before any work is
    // posted.
    LX_TRY_VOID(context(workspace, window, root, document));

    std::string key = doc_key(window, root, document);
    auto [sender, receiver] = runtime::oneshot<Result<Checked>>();
    auto slot = std::make_shared<native::ReplySlot>();
    slot->sender.emplace(std::move(sender));
    // The task owns its strings because it may run after a timeout, when the caller's views may no
    // longer be valid.
    app.post([key, request_id, text = std::string(text), units = std::move(units), dictionary,
              slot]() mutable { native::check(key, request_id, text, std::move(units), dictionary, slot); });
    // The time spent queued for the main thread counts towards this limit.
    auto answer = receiver.wait_for(std::chrono::milliseconds(check_wait_ms.load()));
    {
        // Stop waiting: a check that has not registered its identifier yet never will.
        std::lock_guard waiting(slot->mutex);
        slot->sender.reset();
    }
    Result<Checked> result =
        answer ? std::move(*answer)
               : Result<Checked>(fail(answer.error() == "timed out" ? "spelling_timeout" : UNAVAILABLE));
    // A check refused for an identifier that another check of the document holds leaves that one
    // pending: removing it would make the other check's answer stale.
    if (slot->registered)
        if (auto table = documents().lock())
            if (auto it = (*table)->find(key); it != (*table)->end())
                it->second.pending.erase(request_id);
    // No answer for a project the window no longer shows.
    LX_TRY_VOID(context(workspace, window, root, document));
    return result;
}

// Takes no permit and registers no identifier; the main thread is needed only to confirm the
// dictionary and get the tag.
Result<std::vector<std::string>> spelling_suggestions(shell::App &app, project::Workspace &workspace,
                                                      std::string_view window, std::string_view root,
                                                      std::string_view document, std::string_view text,
                                                      std::uint64_t from, std::uint64_t to,
                                                      const std::string &dictionary) {
    if (!enabled("suggestions"))
        return fail("spelling_disabled");
    LX_TRY_VOID(context(workspace, window, root, document));
    std::u16string units = utf16(text);
    if (units.size() > TEXT_LIMIT || has_nul(text) || !valid_range(units, from, to) || dictionary.size() > 80)
        return fail("spelling_range");
    std::string key = doc_key(window, root, document);
    auto tag = LX_TRY(on_main<platform::spell::Tag>(app, [key, dictionary]() -> Result<platform::spell::Tag> {
        LX_TRY_VOID(native::available(dictionary));
        return native::tag(key);
    }));
    // Guesses can take a moment (and a first load of the dictionary longer): they are made here, on
    // the command's own thread, not on the main thread; the checker is safe to call from any thread.
    auto guesses = checker().guesses(text, from, to, dictionary, tag);
    LX_TRY_VOID(context(workspace, window, root, document));
    // Returned empty when the checker offers no guesses, which counts as success.
    std::vector<std::string> out;
    if (!guesses)
        return out;
    // Only the first eight guesses are examined. One longer than 80 code points is dropped without
    // a replacement, so fewer than eight may come back.
    for (std::size_t i = 0; i < std::min<std::size_t>(guesses->size(), 8); ++i) {
        const auto &guess = (*guesses)[i];
        if (icu::UnicodeString::fromUTF8(guess).countChar32() <= 80)
            out.push_back(guess);
    }
    return out;
}

Status spelling_ignore(shell::App &app, project::Workspace &workspace, std::string_view window,
                       std::string_view root, std::string_view document, const std::string &word) {
    if (!enabled("ignores"))
        return fail("spelling_disabled");
    LX_TRY_VOID(context(workspace, window, root, document));
    if (!valid_word(word))
        return fail("spelling_word");
    std::string key = doc_key(window, root, document);
    // The bool carries nothing: on_main needs a value type, and only the error matters here.
    LX_TRY(on_main<bool>(app, [key, word]() -> Result<bool> {
        auto tag = LX_TRY(native::tag(key));
        checker().ignore_word(word, tag);
        return true;
    }));
    return {};
}

// Returns before the document is closed. The project is not checked, so a document can still be
// closed after its window has moved to another project.
Status spelling_close_document(shell::App &app, std::string_view window, std::string_view root,
                               std::string_view document) {
    if (!enabled("checking"))
        return fail("spelling_disabled");
    app.post([key = doc_key(window, root, document)] { native::close(key); });
    return {};
}

void closed(shell::App &app, std::string_view label) {
    // The prefix ends in the separator, so closing "main" leaves the documents of "main2" alone.
    std::string prefix(label);
    prefix.push_back('\0');
    // Keys are collected under the lock and closed later on the main thread, because native::close
    // takes the table lock itself and erases entries.
    std::vector<std::string> keys;
    if (auto table = documents().lock())
        for (const auto &[key, document] : **table)
            if (key.starts_with(prefix))
                keys.push_back(key);
    if (keys.empty())
        return;
    app.post([keys = std::move(keys)] {
        for (const auto &key : keys)
            native::close(key);
    });
}

namespace testing {

// Only the pointer is kept, so the checker must outlive every command and posted task that may use
// it.
void set_checker(platform::spell::Checker *checker) {
    checker_override.store(checker);
}

void set_check_wait(std::chrono::milliseconds wait) {
    check_wait_ms.store(wait.count());
}

// Unlike native::close, this does not tell the checker that the tags are finished with.
void reset_documents() {
    if (auto table = documents().lock())
        (*table)->clear();
}

// An unknown document also gives 0, so 0 does not show that an entry exists.
std::size_t pending(std::string_view key) {
    auto table = documents().lock();
    if (!table)
        return 0;
    auto it = (*table)->find(key);
    return it == (*table)->end() ? 0 : it->second.pending.size();
}

} // namespace testing

} // namespace spellcheck
