#pragma once
// Reading a command's arguments from the page's JSON argument object.
//
//   auto path = LX_TRY(args.get<std::string>("path"));
//   auto root = LX_TRY(args.get<std::optional<std::string>>("root"));
//   auto cols = LX_TRY(args.get<std::uint16_t>("cols"));
//   auto action = LX_TRY(args.choice("action", WORKSPACE_ACTIONS));       // index into the names
//   auto tabs = LX_TRY(args.record<Snapshot>("snapshot", read_snapshot)); // fn(ipc::Record&)
//   auto channel = LX_TRY(args.channel("onOutput"));                     // the page's channel id
//
// Arguments are read one at a time in the command's parameter order, so the first one that fails
// decides the error, and nothing after it is read. Every error has the form
// "invalid args `<key>` for command `<command>`: <description>", except a channel string of the wrong
// form, whose text stands alone. An optional argument (std::optional<T>) is none when its key is
// missing or holds null; keys a command does not read are ignored.
//
// Value types: std::string, bool, every integer type (range-checked: a negative number for an unsigned
// type or a number past the type's range is an invalid value, a fraction a type error), double,
// support::Json (any value, null included), std::vector<T>, std::map<std::string, T>, std::optional<T>,
// and any type for which ipc::Decode<T> is specialised (records of a group's own).
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "support/json.h"
#include "support/result.h"

namespace ipc {

using support::Json;

// How the reader names a JSON value it did not expect: "integer `-1`", "string \"x\"", "null", ...
std::string describe(const Json& value);
std::string invalid_type(const Json& found, std::string_view expected);
std::string invalid_value(const Json& found, std::string_view expected);
std::string unknown_variant(std::string_view text, std::span<const std::string_view> names);

// Chooses one of a closed set of names (exact match); the result is the index into `names`.
Result<std::size_t> read_choice(const Json& value, std::span<const std::string_view> names);

template <class T> struct Decode; // specialise with `static Result<T> read(const Json&)` for a record type

template <class T> struct IntegerName;
template <> struct IntegerName<std::uint8_t> { static constexpr std::string_view name = "u8"; };
template <> struct IntegerName<std::uint16_t> { static constexpr std::string_view name = "u16"; };
template <> struct IntegerName<std::uint32_t> { static constexpr std::string_view name = "u32"; };
template <> struct IntegerName<unsigned long> { static constexpr std::string_view name = "u64"; };
template <> struct IntegerName<unsigned long long> { static constexpr std::string_view name = "u64"; };
template <> struct IntegerName<std::int8_t> { static constexpr std::string_view name = "i8"; };
template <> struct IntegerName<std::int16_t> { static constexpr std::string_view name = "i16"; };
template <> struct IntegerName<std::int32_t> { static constexpr std::string_view name = "i32"; };
template <> struct IntegerName<long> { static constexpr std::string_view name = "i64"; };
template <> struct IntegerName<long long> { static constexpr std::string_view name = "i64"; };

template <class T> struct IsOptional : std::false_type {};
template <class T> struct IsOptional<std::optional<T>> : std::true_type {};

template <> struct Decode<std::string> {
    static Result<std::string> read(const Json& v) {
        if (!v.is_string())
            return fail(invalid_type(v, "a string"));
        return v.get<std::string>();
    }
};
template <> struct Decode<bool> {
    static Result<bool> read(const Json& v) {
        if (!v.is_boolean())
            return fail(invalid_type(v, "a boolean"));
        return v.get<bool>();
    }
};
template <> struct Decode<double> {
    static Result<double> read(const Json& v) {
        if (!v.is_number())
            return fail(invalid_type(v, "f64"));
        return v.get<double>();
    }
};
template <> struct Decode<Json> {
    static Result<Json> read(const Json& v) { return v; }
};
template <class T>
    requires(std::is_integral_v<T> && !std::is_same_v<T, bool>)
struct Decode<T> {
    static Result<T> read(const Json& v) {
        constexpr std::string_view name = IntegerName<T>::name;
        if (!v.is_number_integer())
            return fail(invalid_type(v, name));
        if (v.is_number_unsigned()) {
            auto n = v.get<std::uint64_t>();
            if (n > static_cast<std::uint64_t>(std::numeric_limits<T>::max()))
                return fail(invalid_value(v, name));
            return static_cast<T>(n);
        }
        auto n = v.get<std::int64_t>();
        if constexpr (std::is_unsigned_v<T>) {
            if (n < 0 || static_cast<std::uint64_t>(n) > static_cast<std::uint64_t>(std::numeric_limits<T>::max()))
                return fail(invalid_value(v, name));
        } else {
            if (n < std::numeric_limits<T>::min() || n > std::numeric_limits<T>::max())
                return fail(invalid_value(v, name));
        }
        return static_cast<T>(n);
    }
};
template <class T> struct Decode<std::optional<T>> {
    static Result<std::optional<T>> read(const Json& v) {
        if (v.is_null())
            return std::optional<T>();
        return std::optional<T>(LX_TRY(Decode<T>::read(v)));
    }
};
template <class T> struct Decode<std::vector<T>> {
    static Result<std::vector<T>> read(const Json& v) {
        if (!v.is_array())
            return fail(invalid_type(v, "a sequence"));
        std::vector<T> out;
        out.reserve(v.size());
        for (const auto& element : v)
            out.push_back(LX_TRY(Decode<T>::read(element)));
        return out;
    }
};
template <class T> struct Decode<std::map<std::string, T>> {
    static Result<std::map<std::string, T>> read(const Json& v) {
        if (!v.is_object())
            return fail(invalid_type(v, "a map"));
        std::map<std::string, T> out;
        for (const auto& [key, element] : v.items())
            out.emplace(key, LX_TRY(Decode<T>::read(element)));
        return out;
    }
};

// A JSON object read member by member under the record's own member names. Errors carry no prefix:
// a missing required member is "missing field `<name>`"; Args adds the argument's prefix.
class Record {
public:
    // Refuses anything but an object: "invalid type: <found>, expected <what>" (what: "struct Snapshot").
    static Result<Record> of(const Json& value, std::string_view what);

    template <class T> Result<T> get(std::string_view member) const {
        const Json* v = find(member);
        if constexpr (IsOptional<T>::value) {
            if (!v)
                return T();
        } else if (!v) {
            return fail(missing(member));
        }
        return Decode<T>::read(*v);
    }
    // A nested record or a list of them, read by `fn(Record&) -> Result<T>`.
    template <class T, class F> Result<T> record(std::string_view member, std::string_view what, F&& fn) const {
        const Json* v = find(member);
        if (!v)
            return fail(missing(member));
        auto r = LX_TRY(Record::of(*v, what));
        return std::invoke(fn, r);
    }
    template <class T, class F>
    Result<std::optional<T>> optional_record(std::string_view member, std::string_view what, F&& fn) const {
        const Json* v = find(member);
        if (!v || v->is_null())
            return std::optional<T>();
        auto r = LX_TRY(Record::of(*v, what));
        return std::optional<T>(LX_TRY(std::invoke(fn, r)));
    }
    template <class T, class F>
    Result<std::vector<T>> records(std::string_view member, std::string_view what, F&& fn) const;
    // A missing or null list is none.
    template <class T, class F>
    Result<std::optional<std::vector<T>>> optional_records(std::string_view member, std::string_view what, F&& fn) const;
    Result<std::size_t> choice(std::string_view member, std::span<const std::string_view> names) const;
    // The member "kind" of a record tagged by kind: missing is "missing field `kind`".
    Result<std::size_t> tag(std::span<const std::string_view> kinds) const { return choice("kind", kinds); }
    // Refuses a member outside `members`: "unknown field `x`, expected one of `a`, `b`".
    Status only(std::initializer_list<std::string_view> members) const;

    const Json& json() const { return *object_; }
    const Json* find(std::string_view member) const;

private:
    explicit Record(const Json* object) : object_(object) {}
    static std::string missing(std::string_view member);
    const Json* object_;
};

// Reads a list whose every element is a record.
template <class T, class F> Result<std::vector<T>> read_records(const Json& v, std::string_view what, F&& fn) {
    if (!v.is_array())
        return fail(invalid_type(v, "a sequence"));
    std::vector<T> out;
    out.reserve(v.size());
    for (const auto& element : v) {
        auto r = LX_TRY(Record::of(element, what));
        out.push_back(LX_TRY(std::invoke(fn, r)));
    }
    return out;
}

template <class T, class F>
Result<std::vector<T>> Record::records(std::string_view member, std::string_view what, F&& fn) const {
    const Json* v = find(member);
    if (!v)
        return fail(missing(member));
    return read_records<T>(*v, what, fn);
}

template <class T, class F>
Result<std::optional<std::vector<T>>> Record::optional_records(std::string_view member, std::string_view what,
                                                               F&& fn) const {
    const Json* v = find(member);
    if (!v || v->is_null())
        return std::optional<std::vector<T>>();
    return std::optional<std::vector<T>>(LX_TRY(read_records<T>(*v, what, fn)));
}

// The argument object of one invocation, bound to the command's name for the error texts.
class Args {
public:
    // `message`: the text the arguments arrived in, holding them under its member "args" (see
    // shell::Invocation::message); none when they came as a value.
    Args(std::string command, Json body, std::shared_ptr<const std::string> message = nullptr)
        : command_(std::move(command)), body_(std::move(body)), message_(std::move(message)) {}
    // A raw byte body: every JSON argument, required or optional, fails.
    static Args bytes_payload(std::string command);

    const std::string& command() const { return command_; }
    const Json& body() const { return body_; }

    template <class T> Result<T> get(std::string_view key) const {
        LX_TRY_VOID(check_bytes(key));
        const Json* v = find(key);
        if constexpr (IsOptional<T>::value) {
            if (!v)
                return T();
        } else if (!v) {
            return fail(missing(key));
        }
        return prefixed<T>(key, Decode<T>::read(*v));
    }
    // One of a closed set of names, as its index.
    Result<std::size_t> choice(std::string_view key, std::span<const std::string_view> names) const;
    Result<std::optional<std::size_t>> optional_choice(std::string_view key,
                                                       std::span<const std::string_view> names) const;
    // A record read by `fn(const Record&) -> Result<T>`; `what` names it in type errors.
    template <class T, class F> Result<T> record(std::string_view key, std::string_view what, F&& fn) const {
        LX_TRY_VOID(check_bytes(key));
        const Json* v = find(key);
        if (!v)
            return fail(missing(key));
        return prefixed<T>(key, read_record<T>(*v, what, fn));
    }
    template <class T, class F>
    Result<std::optional<T>> optional_record(std::string_view key, std::string_view what, F&& fn) const {
        LX_TRY_VOID(check_bytes(key));
        const Json* v = find(key);
        if (!v || v->is_null())
            return std::optional<T>();
        return prefixed<std::optional<T>>(key, read_record<T>(*v, what, fn));
    }
    template <class T, class F> Result<std::vector<T>> records(std::string_view key, std::string_view what, F&& fn) const {
        LX_TRY_VOID(check_bytes(key));
        const Json* v = find(key);
        if (!v)
            return fail(missing(key));
        return prefixed<std::vector<T>>(key, read_records<T>(*v, what, fn));
    }
    // A channel argument: the id of a channel the calling page created.
    Result<std::uint32_t> channel(std::string_view key) const;
    // The first member name given twice in one object of the argument `key` (at any depth), read
    // again from the text the arguments arrived in; none when there is no such text. Parsing keeps
    // only one of the repeats, so readers that must refuse them ask here.
    std::optional<std::string> repeated_member(std::string_view key) const;
    // For readers that refuse repeats: "duplicate field `<name>`" as the argument's error when
    // repeated_member finds one.
    Status refuse_repeated(std::string_view key) const;

    // "invalid args `<key>` for command `<command>`: <description>"
    std::string error(std::string_view key, std::string_view description) const;

private:
    Args(std::string command, bool bytes) : command_(std::move(command)), bytes_(bytes) {}
    const Json* find(std::string_view key) const;
    std::string missing(std::string_view key) const;
    Status check_bytes(std::string_view key) const;
    template <class T, class U> Result<T> prefixed(std::string_view key, Result<U> r) const {
        if (!r)
            return fail(error(key, r.error()));
        return T(std::move(*r));
    }
    template <class T, class F> static Result<T> read_record(const Json& v, std::string_view what, F& fn) {
        auto r = LX_TRY(Record::of(v, what));
        return std::invoke(fn, r);
    }

    std::string command_;
    Json body_;
    std::shared_ptr<const std::string> message_;
    bool bytes_ = false;
};

} // namespace ipc
