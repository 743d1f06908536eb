#include "platform/mime/converters.h"

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "platform/mime.h"
#include "support/utf8.h"

namespace platform::mime {

namespace {

// Converters that no reader uses at the moment, by set id, left open between messages so that a
// message pays no module loads for the sets the last ones used: the few given back last, and
// those of the last parse that ended. Only sets that a reset returns to their first state come
// here, reset: what one message left in a converter never reads the next. Each is used by one
// thread at a time.
class IdleConverters {
public:
    static IdleConverters &shared() {
        static auto *idle = new IdleConverters; // never destroyed: converters may come back at exit
        return *idle;
    }

    iconv_t take(const std::string &id) {
        std::lock_guard lock(mutex_);
        if (auto found = last_parse_.find(id); found != last_parse_.end()) {
            iconv_t convert = found->second;
            last_parse_.erase(found);
            return convert;
        }
        auto found =
            std::find_if(few_.begin(), few_.end(), [&](const auto &entry) { return entry.first == id; });
        if (found == few_.end())
            return NO_CONVERTER;
        iconv_t convert = found->second;
        few_.erase(found);
        return convert;
    }

    void give_back(std::string id, iconv_t convert) {
        iconv(convert, nullptr, nullptr, nullptr, nullptr);
        std::vector<iconv_t> closing;
        {
            std::lock_guard lock(mutex_);
            add_to_few(std::move(id), convert, closing);
        }
        close_all(closing);
    }

    // The converters a parse kept, reset, as it ends. They stay until the next parse ends, so
    // that messages naming the same many sets open each once, however many there are; those of
    // the parse before that the next did not take join the few, whose oldest are closed. So what
    // stays open is what one message named, and the few once messages name few sets again.
    void give_back_parse(std::unordered_map<std::string, iconv_t> kept) {
        std::vector<iconv_t> closing;
        {
            std::lock_guard lock(mutex_);
            for (auto &[id, convert] : last_parse_)
                add_to_few(id, convert, closing);
            last_parse_ = std::move(kept);
        }
        close_all(closing);
    }

private:
    // (Under the lock; the converters it pushes out are closed once the lock is let go, as
    // closing one may unload a module.)
    void add_to_few(std::string id, iconv_t convert, std::vector<iconv_t> &closing) {
        if (few_.size() >= FEW) {
            closing.push_back(few_.front().second);
            few_.erase(few_.begin());
        }
        few_.emplace_back(std::move(id), convert);
    }

    static void close_all(const std::vector<iconv_t> &closing) {
        for (iconv_t convert : closing)
            iconv_close(convert);
    }

    static constexpr std::size_t FEW = 32;
    std::mutex mutex_;
    std::vector<std::pair<std::string, iconv_t>> few_; // the oldest first
    std::unordered_map<std::string, iconv_t> last_parse_;
};

void close_converter(void *convert) {
    iconv_close(static_cast<iconv_t>(convert));
}

// A converter of the set in its first state: an idle one when there is one, given back when let
// go; a new one, closed when let go, for a set whose decoder learns a byte order.
Converter lease(const CharacterSet &set) {
    if (set.kind == CharacterSet::Kind::utf8)
        return nullptr;
    iconv_t convert = NO_CONVERTER;
    if (set.kind == CharacterSet::Kind::converted)
        convert = IdleConverters::shared().take(set.id);
    if (convert == NO_CONVERTER)
        convert = open_converter(set);
    if (convert == NO_CONVERTER)
        return nullptr;
    if (set.kind == CharacterSet::Kind::marked)
        return Converter(convert, close_converter);
    return Converter(
        convert, [id = set.id](void *c) { IdleConverters::shared().give_back(id, static_cast<iconv_t>(c)); });
}

// The converters GMime holds that were taken for a set, by the set's id, so that its close gives
// them back. As many as GMime holds open at once: a few.
class LibraryConverters {
public:
    static LibraryConverters &shared() {
        static auto *held = new LibraryConverters; // never destroyed: GMime may close at exit
        return *held;
    }

    void hold(iconv_t convert, std::string id) {
        std::lock_guard lock(mutex_);
        held_.insert_or_assign(convert, std::move(id));
    }

    std::optional<std::string> release(iconv_t convert) {
        std::lock_guard lock(mutex_);
        auto found = held_.find(convert);
        if (found == held_.end())
            return std::nullopt;
        std::string id = std::move(found->second);
        held_.erase(found);
        return id;
    }

private:
    std::mutex mutex_;
    std::unordered_map<iconv_t, std::string> held_;
};

// Labels remembered per section; more are looked up again (the resolver remembers them too).
constexpr std::size_t SET_LIMIT = 4096;
// Every spelling of a set shares its converter, so a section holds at most as many as the sets the
// C library knows under distinct names (under a thousand): the bound only guards. Past it a set's
// converter serves one run of words, and those kept stay open.
constexpr std::size_t OPEN_LIMIT = 1024;

// The parse running on this thread, if any (ParseConverters).
thread_local ParseConverters *parse_here = nullptr;

} // namespace

std::string to_utf8(std::string_view bytes, const char *label, std::size_t limit,
                    support::CpuBudget &budget) {
    const Converter convert = label ? lease(*resolve(charset_token(label))) : nullptr;
    if (!convert) {
        // Every byte makes at least one of the text: a text past the limit passes it within its
        // first limit + 1 bytes.
        budget.spend(std::min(bytes.size(), limit + 1));
        return support::lossy_utf8(bytes.substr(0, limit + 1));
    }
    // A slice's worth of text is what the conversion may make past the limit before it stops.
    constexpr std::size_t SLICE = 256 * 1024;
    std::string out;
    out.reserve(std::min(bytes.size() + bytes.size() / 2, limit + 2 * SLICE) + 16);
    std::string held; // the start of a character the last slice cut, and the slice after it
    for (std::size_t at = 0; at < bytes.size() && out.size() <= limit && !budget.spend(SLICE);) {
        const auto slice = bytes.substr(at, SLICE);
        at += slice.size();
        std::string_view piece = slice;
        if (!held.empty())
            piece = held.append(slice);
        const std::size_t left = convert_into(convert.get(), piece, out, at == bytes.size());
        held = std::string(piece.substr(piece.size() - left));
    }
    // A decoder may make more than Unicode has (UCS-4 past U+10FFFF).
    return support::lossy_utf8(out);
}

LibraryAnswer answer_library(const char *label) {
    if (ParseConverters *parse = ParseConverters::here())
        return parse->answer(label);
    return {answered_name(label), resolve(label)};
}

iconv_t open_for_library(const CharacterSet &set) {
    if (set.kind != CharacterSet::Kind::converted)
        return open_converter(set); // a decoder that learns a byte order is new each time
    if (parse_here)
        if (iconv_t convert = parse_here->lend(set.id); convert != NO_CONVERTER)
            return convert;
    iconv_t convert = IdleConverters::shared().take(set.id);
    if (convert == NO_CONVERTER)
        convert = open_converter(set);
    if (convert != NO_CONVERTER)
        LibraryConverters::shared().hold(convert, set.id);
    return convert;
}

void close_for_library(iconv_t convert) {
    if (parse_here && parse_here->take_back(convert))
        return;
    auto id = LibraryConverters::shared().release(convert);
    if (!id)
        iconv_close(convert); // a decoder that learns a byte order, or one a parse that ended lent
    else if (!parse_here || !parse_here->keep(*id, convert))
        IdleConverters::shared().give_back(std::move(*id), convert);
}

ParseConverters::ParseConverters() : outer_(parse_here) {
    parse_here = this;
}

ParseConverters::~ParseConverters() {
    parse_here = outer_;
    // GMime gives back on the parse's thread, before the parse ends, what it opened for the
    // parse's objects; a converter still lent goes back to the idle ones when it comes.
    for (const auto &[convert, entry] : own_)
        if (entry->second != convert)
            LibraryConverters::shared().hold(convert, entry->first);
    std::erase_if(kept_, [](const auto &entry) { return entry.second == NO_CONVERTER; });
    IdleConverters::shared().give_back_parse(std::move(kept_));
}

ParseConverters *ParseConverters::here() {
    return parse_here;
}

LibraryAnswer ParseConverters::answer(const char *label) {
    if (auto found = names_.find(label); found != names_.end())
        return found->second;
    const std::string_view text(label);
    if (text.size() > LABEL_LIMIT)
        return {answered_name(text), resolve(text)}; // no name, but blanks may surround one
    if (auto found = answers_.find(text); found != answers_.end())
        return found->second;
    if (answers_.size() >= SET_LIMIT) {
        answers_.clear();
        names_.clear();
    }
    const LibraryAnswer answer{answered_name(text), resolve(text)};
    answers_.emplace(text, answer);
    if (!names_.contains(answer.name))
        names_.emplace(answer.name, LibraryAnswer{answered_name(answer.name), resolve(answer.name)});
    return answer;
}

iconv_t ParseConverters::lend(const std::string &id) {
    auto found = kept_.find(id);
    if (found == kept_.end() || found->second == NO_CONVERTER)
        return NO_CONVERTER;
    last_lent_ = {found->second, &*found};
    return std::exchange(found->second, NO_CONVERTER);
}

bool ParseConverters::take_back(iconv_t convert) {
    Entry *entry = nullptr;
    // GMime gives a word's converter back before it asks for the next one.
    if (convert == last_lent_.first) {
        entry = last_lent_.second;
    } else {
        auto owned = own_.find(convert);
        if (owned == own_.end())
            return false;
        entry = owned->second;
    }
    last_lent_ = {NO_CONVERTER, nullptr};
    if (entry->second != NO_CONVERTER) {
        // Another converter of the set was kept while this one was lent.
        own_.erase(convert);
        IdleConverters::shared().give_back(entry->first, convert);
        return true;
    }
    // What GMime left in it never reads the next word.
    iconv(convert, nullptr, nullptr, nullptr, nullptr);
    entry->second = convert;
    return true;
}

bool ParseConverters::keep(const std::string &id, iconv_t convert) {
    auto entry = kept_.find(id);
    if (entry == kept_.end()) {
        if (kept_.size() >= OPEN_LIMIT)
            return false;
        entry = kept_.emplace(id, NO_CONVERTER).first;
    }
    if (entry->second != NO_CONVERTER)
        return false;
    iconv(convert, nullptr, nullptr, nullptr, nullptr);
    entry->second = convert;
    own_.insert_or_assign(convert, &*entry);
    return true;
}

Set Converters::set_of(const std::string &label) {
    if (label.size() > LABEL_LIMIT)
        return resolve(label); // no name, but blanks may surround one
    for (const auto &[known, set] : recent_)
        if (set && known == label)
            return set;
    auto found = sets_.find(label);
    if (found == sets_.end()) {
        if (sets_.size() >= SET_LIMIT)
            sets_.clear();
        found = sets_.emplace(label, resolve(label)).first;
    }
    recent_[next_recent_] = {label, found->second};
    next_recent_ = (next_recent_ + 1) % recent_.size();
    return found->second;
}

Converter Converters::converter_for(const Set &set) {
    if (set->kind != CharacterSet::Kind::converted)
        return lease(*set);
    if (auto found = open_.find(set->id); found != open_.end())
        return found->second;
    Converter convert = lease(*set);
    if (convert && open_.size() < OPEN_LIMIT)
        open_.emplace(set->id, convert);
    return convert;
}

} // namespace platform::mime
