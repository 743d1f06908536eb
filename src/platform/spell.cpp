/*
 * Checks the spelling of UTF-8 text against hunspell dictionaries found on disk, behind the one
 * Checker that shared() hands out. A check loads the language's dictionary, turns the text into
 * UTF-16, lets words() cut out the stretches worth checking and looks each one up under the
 * dictionary's lock. Load results, failures included, are kept per language for the life of the
 * checker, while ignored words are kept per document tag until that document is closed.
 * Throughout, an absent result means that the language cannot be used, and an empty list means
 * that there is nothing to report.
 */
#include "platform/spell.h"

#include <unicode/brkiter.h>
#include <unicode/uchar.h>
#include <unicode/ucnv.h>
#include <unicode/unistr.h>
#include <unicode/utf16.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <unordered_map>

#include "platform/module_loader.h"
#include "platform/runtime.h"
#include "platform/spell_module.h"
#include "support/unicode.h"

namespace platform::spell {

namespace fs = std::filesystem;

namespace {

// hunspell lives in a module of its own, loaded with the first dictionary. Without it no language
// has a dictionary.
const Engine *engine() {
    return loaded_backend<Engine>("lanternix-spell.so", "lanternix_spell_engine");
}

// Guards folders_setting, which worker threads read while loading a dictionary. Go through
// dictionary_folders() rather than reading the vector directly.
std::mutex folders_mutex;
std::vector<fs::path> folders_setting{"/usr/share/hunspell"};

// Tests a single UTF-16 unit, which is enough because Unicode has no white space outside the basic
// plane. The no-break space counts as space too, so it ends a run.
bool is_space(char16_t c) {
    return c == ' ' || (c >= 0x09 && c <= 0x0D) || u_isUWhiteSpace(c);
}

// Runs of non-space characters that look like a URL or an e-mail address, as [from, to) pairs.
std::vector<WordRange> skipped_runs(std::u16string_view text) {
    // The runs come out in ascending order and never overlap. words() relies on this to walk them
    // with one index that only moves forward.
    std::vector<WordRange> runs;
    for (std::size_t i = 0; i < text.size();) {
        if (is_space(text[i])) {
            ++i;
            continue;
        }
        std::size_t end = i;
        while (end < text.size() && !is_space(text[end]))
            ++end;
        std::u16string_view run = text.substr(i, end - i);
        auto at = run.find(u'@');
        bool url = run.find(u"://") != std::u16string_view::npos || run.starts_with(u"www.") ||
                   run.starts_with(u"WWW.");
        bool email = at != std::u16string_view::npos && at > 0 && at + 1 < run.size();
        if (url || email)
            runs.push_back({i, end});
        i = end;
    }
    return runs;
}

// Whether a segment is a word to check: a letter in it and no digit.
bool checkable(std::u16string_view segment) {
    // One digit anywhere rules the segment out, so "mp3" is not checked, and neither is a segment
    // of bare punctuation or spaces, which has no letter.
    bool letter = false;
    for (std::size_t i = 0; i < segment.size();) {
        UChar32 c;
        // Advances i by one or two units, joining a surrogate pair into one code point, so letters
        // outside the basic plane are recognised.
        U16_NEXT(segment.data(), i, segment.size(), c);
        if (u_isdigit(c))
            return false;
        if (u_isalpha(c))
            letter = true;
    }
    return letter;
}

std::string to_utf8(std::u16string_view text) { return support::utf8_from_utf16(text); }

// Hunspell reports no load errors: a word count it refuses or files it cannot parse leave it
// knowing no word at all. A dictionary it took knows one of the first words its .dic lists (read in
// the dictionary's own character set, flags and fields cut off); words without a letter are passed
// over, because hunspell accepts numbers with no dictionary at all.
bool knows_its_own_words(const Engine &engine, void *hunspell, const fs::path &dic) {
    std::ifstream in(dic, std::ios::binary);
    std::string line;
    if (!std::getline(in, line)) // the word count
        return false;
    // One accepted word is enough. The limit of 100 lines keeps a dictionary that accepts nothing
    // from being read to its end.
    for (int n = 0; n < 100 && std::getline(in, line); ++n) {
        std::string word = line.substr(0, line.find_first_of("/\t \r"));
        bool letter = std::any_of(word.begin(), word.end(), [](char c) {
            auto u = static_cast<unsigned char>(c);
            // Bytes from 0x80 up count as letters because the character set is not known here;
            // otherwise a list in a non-Latin script would seem to hold no words.
            return (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || u >= 0x80;
        });
        if (letter && engine.spell(hunspell, word))
            return true;
    }
    return false;
}

// One loaded dictionary. Hunspell objects are not thread-safe: everything goes through `mutex`.
struct Dictionary {
    std::mutex mutex;
    const Engine *engine = nullptr;
    void *hunspell = nullptr;
    bool utf8 = true;
    UConverter *converter = nullptr; // the dictionary's character set when it is not UTF-8
    // Words already looked up, so that prose, which repeats its words, asks hunspell once per word.
    std::unordered_map<std::string, bool> known;

    // Runs for half-built dictionaries too, when load() gives up midway, hence the two checks. The
    // engine is set before hunspell is opened, so it is valid whenever there is a handle to close.
    ~Dictionary() {
        if (hunspell)
            engine->close(hunspell);
        if (converter)
            ucnv_close(converter);
    }

    // The word in the dictionary's character set; none when that set cannot hold it.
    std::optional<std::string> encode(const std::string &utf8_word) {
        if (utf8)
            return utf8_word;
        icu::UnicodeString text = icu::UnicodeString::fromUTF8(utf8_word);
        UErrorCode status = U_ZERO_ERROR;
        // Room for four bytes per UTF-16 unit plus four: a word of 5 units gets 24 bytes. Should
        // that still be too small, ICU reports a failure and the word counts as one that cannot be
        // encoded.
        std::string out(static_cast<std::size_t>(text.length()) * 4 + 4, '\0');
        int32_t n = ucnv_fromUChars(converter, out.data(), static_cast<int32_t>(out.size()), text.getBuffer(),
                                    text.length(), &status);
        if (U_FAILURE(status))
            return std::nullopt;
        out.resize(static_cast<std::size_t>(n));
        return out;
    }
    std::string decode(const std::string &bytes) {
        if (utf8)
            return bytes;
        UErrorCode status = U_ZERO_ERROR;
        std::u16string out(bytes.size() * 2 + 2, u'\0');
        int32_t n = ucnv_toUChars(converter, out.data(), static_cast<int32_t>(out.size()), bytes.data(),
                                  static_cast<int32_t>(bytes.size()), &status);
        if (U_FAILURE(status))
            return {};
        out.resize(static_cast<std::size_t>(n));
        return to_utf8(out);
    }
    // Caller holds `mutex`. A word the character set cannot hold is not in the dictionary.
    bool spell(const std::string &word) {
        if (auto it = known.find(word); it != known.end())
            return it->second;
        auto encoded = encode(word);
        bool ok = encoded && engine->spell(hunspell, *encoded);
        // Bounds the memory by dropping the whole cache once it has passed 200,000 words. Clearing
        // comes before the insert so that the newest word stays cached.
        if (known.size() > 200'000)
            known.clear();
        known.emplace(word, ok);
        return ok;
    }
};

// Several threads may use this at once. The map of dictionaries, the ignored words and each
// dictionary have separate mutexes, and no method holds two of them together, so there is no lock
// order to keep.
class HunspellChecker final : public Checker {
public:
    std::vector<std::string> available_languages() override {
        // A set, so that a language present in two folders is listed once and the names come out
        // sorted. language() takes the first of them as its last resort.
        std::set<std::string> names;
        if (!engine())
            return {};
        for (const auto &folder : dictionary_folders()) {
            std::error_code ec;
            // The error code form does not throw: a folder that is missing or unreadable sets ec,
            // the loop ends and the next folder is tried.
            for (auto it = fs::directory_iterator(folder, ec); !ec && it != fs::directory_iterator();
                 it.increment(ec)) {
                const fs::path &p = it->path();
                if (p.extension() != ".aff")
                    continue;
                fs::path dic = p;
                dic.replace_extension(".dic");
                std::error_code e1, e2;
                // status() follows links: a link to a dictionary is a dictionary.
                if (fs::is_regular_file(p, e1) && fs::is_regular_file(dic, e2))
                    names.insert(p.stem().string());
            }
        }
        return {names.begin(), names.end()};
    }

    std::vector<std::string> preferred_languages() override {
        auto available = available_languages();
        std::vector<std::string> out;
        auto consider = [&](std::string_view name) {
            // Cuts the character set and the modifier: "de_DE.UTF-8" becomes "de_DE". The rest
            // must equal a dictionary name exactly, so "en" does not select "en_US".
            name = name.substr(0, name.find_first_of(".@"));
            std::string value(name);
            if (!value.empty() && std::find(available.begin(), available.end(), value) != available.end() &&
                std::find(out.begin(), out.end(), value) == out.end())
                out.push_back(std::move(value));
        };
        // The order is the order of preference, and a language named by several variables keeps
        // its first place.
        for (const char *variable : {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"}) {
            const char *value = std::getenv(variable);
            if (!value)
                continue;
            std::string_view list(value);
            // LANGUAGE is a list of languages separated by colons.
            while (!list.empty()) {
                // "de_DE:en" is considered as "de_DE" and then "en". Without a colon the whole
                // value is taken and the list becomes empty, which ends the loop.
                auto colon = list.find(':');
                consider(list.substr(0, colon));
                list = colon == std::string_view::npos ? std::string_view{} : list.substr(colon + 1);
            }
        }
        return out;
    }

    std::string language() override {
        auto preferred = preferred_languages();
        if (!preferred.empty())
            return preferred.front();
        auto available = available_languages();
        return available.empty() ? std::string() : available.front();
    }

    bool automatically_identifies_languages() override { return false; }

    // The first tag is 1 and each call gives the next number. The counter is atomic, so no lock is
    // needed.
    Tag unique_tag() override { return ++next_tag_; }

    void request_checking(std::string text, std::string language, Tag tag,
                          std::function<void(std::optional<std::vector<CheckingResult>>)> done) override {
        // The first use of a dictionary loads it, which takes a moment: never on the caller's thread.
        runtime::spawn_blocking([this, text = std::move(text), language = std::move(language), tag,
                                 done = std::move(done)] { done(check(text, language, tag)); });
    }

    std::optional<std::vector<std::string>> guesses(std::string_view text, std::size_t from, std::size_t to,
                                                    const std::string &language, Tag) override {
        auto *dictionary = load(language);
        if (!dictionary)
            return std::nullopt;
        icu::UnicodeString all = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), text.size()));
        // from and to are UTF-16 offsets, the same unit as the ranges check() reports. An empty,
        // reversed or overlong range gives no guesses rather than an error.
        if (to > static_cast<std::size_t>(all.length()) || from >= to)
            return std::vector<std::string>{};
        std::string word = to_utf8(std::u16string_view(all.getBuffer() + from, to - from));
        std::lock_guard lock(dictionary->mutex);
        // Normalised and encoded just as for a lookup, so the suggestions concern the same word
        // that was checked. The lock is already held because the converter keeps state as well as
        // hunspell.
        auto encoded = dictionary->encode(normalise(word));
        if (!encoded)
            return std::vector<std::string>{};
        std::vector<std::string> out;
        for (const auto &guess : dictionary->engine->suggest(dictionary->hunspell, *encoded))
            out.push_back(dictionary->decode(guess));
        return out;
    }

    // The word is stored as written. check() compares before normalising, so a word with a
    // typographic apostrophe and the same word with a straight one are ignored separately.
    void ignore_word(const std::string &word, Tag tag) override {
        std::lock_guard lock(ignored_mutex_);
        ignored_[tag].insert(word);
    }

    void close_spell_document(Tag tag) override {
        std::lock_guard lock(ignored_mutex_);
        ignored_.erase(tag);
    }

private:
    // The typographic apostrophe is checked as the straight one the dictionaries list.
    static std::string normalise(std::string word) {
        // Replaces the three UTF-8 bytes of U+2019 with one, so the word gets shorter. Reported
        // ranges are unaffected because they come from the original text.
        for (std::size_t at; (at = word.find("\xE2\x80\x99")) != std::string::npos;)
            word.replace(at, 3, "'");
        return word;
    }

    // The dictionary named exactly `language` among the available ones; loaded on first use.
    Dictionary *load(const std::string &language) {
        // The map's mutex is held just long enough to find or create the entry. The slow load then
        // runs under the entry's own once flag: callers wanting the same language wait for it,
        // while other languages go on.
        std::shared_ptr<Entry> entry;
        {
            std::lock_guard lock(dictionaries_mutex_);
            auto &slot = dictionaries_[language];
            if (!slot)
                slot = std::make_shared<Entry>();
            entry = slot;
        }
        std::call_once(entry->once, [&] {
            // Folders are searched in order and the first complete pair of files decides. If that
            // pair cannot be used, the search stops and the entry stays null for good, so later
            // calls return null without trying again.
            for (const auto &folder : dictionary_folders()) {
                std::error_code ec;
                for (auto it = fs::directory_iterator(folder, ec); !ec && it != fs::directory_iterator();
                     it.increment(ec)) {
                    const fs::path &aff = it->path();
                    if (aff.extension() != ".aff" || aff.stem().string() != language)
                        continue;
                    fs::path dic = aff;
                    dic.replace_extension(".dic");
                    std::error_code e1, e2;
                    if (!fs::is_regular_file(aff, e1) || !fs::is_regular_file(dic, e2))
                        continue;
                    auto dictionary = std::make_unique<Dictionary>();
                    dictionary->engine = engine();
                    if (!dictionary->engine)
                        return;
                    dictionary->hunspell = dictionary->engine->open(aff.c_str(), dic.c_str());
                    // No lock is needed yet, since the dictionary is not visible to other threads
                    // until it is moved into the entry.
                    if (!knows_its_own_words(*dictionary->engine, dictionary->hunspell, dic))
                        return; // files hunspell could not read: the language cannot be used
                    std::string encoding = dictionary->engine->encoding(dictionary->hunspell);
                    dictionary->utf8 = encoding.empty() || encoding == "UTF-8" || encoding == "utf-8";
                    if (!dictionary->utf8) {
                        UErrorCode status = U_ZERO_ERROR;
                        dictionary->converter = ucnv_open(encoding.c_str(), &status);
                        if (U_FAILURE(status))
                            return; // a character set ICU does not know: the language cannot be used
                        // By default ICU writes a substitute for a character the set lacks, and
                        // hunspell would then be asked about a different word. Stopping makes
                        // encode() fail instead, and spell() counts the word as misspelt.
                        ucnv_setFromUCallBack(dictionary->converter, UCNV_FROM_U_CALLBACK_STOP, nullptr,
                                              nullptr, nullptr, &status);
                    }
                    entry->dictionary = std::move(dictionary);
                    return;
                }
            }
        });
        // The plain pointer stays valid after return because entries are never removed from the
        // map.
        return entry->dictionary.get();
    }

    std::optional<std::vector<CheckingResult>> check(const std::string &text, const std::string &language,
                                                     Tag tag) {
        std::vector<CheckingResult> results;
        auto *dictionary = load(language);
        if (!dictionary)
            return std::nullopt;
        // Offsets count UTF-16 units, not bytes of the input: in "café now" the last word starts
        // at 5, although its byte offset is 6.
        icu::UnicodeString unicode = icu::UnicodeString::fromUTF8(text);
        std::u16string_view units(unicode.getBuffer(), static_cast<std::size_t>(unicode.length()));
        std::set<std::string> ignored;
        {
            // Copies the set so that this lock is released before the lookups, and ignore_word()
            // need not wait for a long check. Words ignored after this point count from the next
            // check on.
            std::lock_guard lock(ignored_mutex_);
            if (auto it = ignored_.find(tag); it != ignored_.end())
                ignored = it->second;
        }
        auto ranges = words(units);
        std::lock_guard lock(dictionary->mutex);
        for (const auto &range : ranges) {
            std::string word = to_utf8(units.substr(range.from, range.to - range.from));
            if (ignored.count(word))
                continue;
            if (dictionary->spell(normalise(word)))
                continue;
            // The result holds a start and a length, not an end: a range from 14 to 17 is reported
            // as 14 and 3.
            results.push_back({SPELLING, range.from, range.to - range.from});
        }
        return results;
    }

    struct Entry {
        std::once_flag once;
        std::unique_ptr<Dictionary> dictionary;
    };
    std::mutex dictionaries_mutex_;
    std::map<std::string, std::shared_ptr<Entry>> dictionaries_;
    std::mutex ignored_mutex_;
    std::map<Tag, std::set<std::string>> ignored_;
    std::atomic<Tag> next_tag_{0};
};

} // namespace

// Affects languages not loaded yet. One that has been asked for keeps its first outcome, whether a
// dictionary or none, though available_languages() reads the new folders at once.
void set_dictionary_folders(std::vector<fs::path> folders) {
    std::lock_guard lock(folders_mutex);
    folders_setting = std::move(folders);
}

// Returns a copy, so callers can walk the folders and read the disk without holding the lock.
std::vector<fs::path> dictionary_folders() {
    std::lock_guard lock(folders_mutex);
    return folders_setting;
}

// Built on the first call, which C++ makes safe between threads, and kept until the program exits.
Checker &shared() {
    static HunspellChecker checker;
    return checker;
}

std::vector<WordRange> words(std::u16string_view text) {
    std::vector<WordRange> out;
    if (text.empty())
        return out;
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> breaks(
        icu::BreakIterator::createWordInstance(icu::Locale::getRoot(), status));
    if (U_FAILURE(status))
        return out;
    // A read-only alias, not a copy: the iterator works on the caller's characters, so both `text`
    // and `alias` must stay alive and unchanged until the loop ends.
    icu::UnicodeString alias(false, text.data(), static_cast<int32_t>(text.size()));
    breaks->setText(alias);
    auto skipped = skipped_runs(text);
    std::size_t run = 0;
    for (int32_t start = breaks->first(), end = breaks->next(); end != icu::BreakIterator::DONE;
         start = end, end = breaks->next()) {
        auto from = static_cast<std::size_t>(start), to = static_cast<std::size_t>(end);
        // Drops the runs that end at or before this segment. What remains overlaps it only if it
        // starts before the segment's end, so every piece ICU cuts from an address or URL is
        // passed over.
        while (run < skipped.size() && skipped[run].to <= from)
            ++run;
        if (run < skipped.size() && skipped[run].from < to)
            continue;
        if (checkable(text.substr(from, to - from)))
            out.push_back({from, to});
    }
    return out;
}

} // namespace platform::spell
