#pragma once
// platform::spell: the system spell checker as the editor services use it: languages, spell
// documents named by tags, asynchronous checks that report misspelled ranges, guesses, and words
// ignored per document. The Linux backend is hunspell with the dictionaries installed under the
// dictionary folders (Debian's hunspell-en-us and hunspell-es), and ICU for word breaks and
// character sets.
//
// Tokenisation is ours, not hunspell's: a text is split at ICU's word boundaries (root locale); a
// segment is checked when it holds a letter and no digit ("3rd", "h2o" and "2026" are not checked);
// an apostrophe between letters, straight or typographic, keeps the word whole ("don't", "don’t"),
// and the typographic one is checked as the straight one; a run of non-space characters that looks
// like a URL (it holds "://" or begins with "www.") or like an e-mail address (an "@" with
// something on both sides) is skipped whole.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::spell {

using Tag = std::int64_t;

// The result type bit of a spelling result.
inline constexpr std::uint64_t SPELLING = 2;

// One result of a check: its type bits and its range in UTF-16 code units of the checked text.
struct CheckingResult {
    std::uint64_t type = SPELLING;
    std::uint64_t location = 0;
    std::uint64_t length = 0;
};

// The spell checker. Every member may be called from any thread.
class Checker {
public:
    virtual ~Checker() = default;
    // Languages with a dictionary, sorted.
    virtual std::vector<std::string> available_languages() = 0;
    // The user's languages (LANGUAGE, LC_ALL, LC_MESSAGES, LANG in turn, each cut at "." and "@")
    // that have a dictionary.
    virtual std::vector<std::string> preferred_languages() = 0;
    // The first preferred language, else the first available one, else "".
    virtual std::string language() = 0;
    virtual bool automatically_identifies_languages() = 0;
    // A fresh spell-document tag.
    virtual Tag unique_tag() = 0;
    // Starts a check of the UTF-8 `text` in `language` and returns at once; `done` is called once,
    // on another thread, with the misspellings in text order (words ignored under `tag` left out),
    // or with none when the language's dictionary cannot be loaded (an unknown character set,
    // files hunspell cannot read): without one no word could be judged.
    virtual void request_checking(std::string text, std::string language, Tag tag,
                                  std::function<void(std::optional<std::vector<CheckingResult>>)> done) = 0;
    // Guesses for the word at [from, to) (UTF-16 code units) of `text`, best first; none when the
    // language has no dictionary that loads.
    virtual std::optional<std::vector<std::string>> guesses(std::string_view text, std::size_t from,
                                                            std::size_t to, const std::string &language,
                                                            Tag tag) = 0;
    // The word counts as correct in checks under `tag` until the tag is closed.
    virtual void ignore_word(const std::string &word, Tag tag) = 0;
    virtual void close_spell_document(Tag tag) = 0;
};

// Where dictionaries are looked for (".aff" and ".dic" pairs; symbolic links count). Default:
// /usr/share/hunspell. Tests point it at fixture dictionaries.
void set_dictionary_folders(std::vector<std::filesystem::path> folders);
std::vector<std::filesystem::path> dictionary_folders();

// The process-wide hunspell checker.
Checker &shared();

// The ranges (UTF-16 code units) of `text` that a check looks at, by the rules above.
struct WordRange {
    std::size_t from = 0;
    std::size_t to = 0;
    bool operator==(const WordRange &) const = default;
};
std::vector<WordRange> words(std::u16string_view text);

} // namespace platform::spell
