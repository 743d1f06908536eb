// The JSON reader (with and without duplicate-key refusal) and the command argument reader on
// whatever it accepts: every value type, records, choices and channels, read from arbitrary bytes.
#include <cstddef>
#include <cstdint>
#include <map>
#include <string_view>

#include "ipc/args.h"
#include "support/json.h"

namespace {

constexpr std::string_view ACTIONS[] = {"project", "window", "quit"};

struct Pair {
    std::string name;
    std::optional<std::uint16_t> size;
};

void read_arguments(const support::Json &body) {
    ipc::Args args("fuzz", body);
    (void)args.get<std::string>("path");
    (void)args.get<std::optional<std::string>>("root");
    (void)args.get<bool>("recent");
    (void)args.get<std::uint16_t>("cols");
    (void)args.get<std::int64_t>("offset");
    (void)args.get<double>("scale");
    (void)args.get<std::vector<std::string>>("paths");
    (void)args.get<std::map<std::string, std::uint32_t>>("counts");
    (void)args.get<std::optional<std::vector<std::optional<std::int8_t>>>>("ids");
    (void)args.get<support::Json>("value");
    (void)args.choice("action", ACTIONS);
    (void)args.optional_choice("kind", ACTIONS);
    (void)args.channel("onEvent");
    (void)args.record<Pair>("pair", "struct Pair", [](const ipc::Record &r) -> Result<Pair> {
        LX_TRY_VOID(r.only({"name", "size"}));
        auto name = LX_TRY(r.get<std::string>("name"));
        auto size = LX_TRY(r.get<std::optional<std::uint16_t>>("size"));
        return Pair{std::move(name), size};
    });
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char *>(data), size);
    auto lenient = support::parse_json(text);
    auto strict = support::parse_json(text, {.refuse_duplicate_keys = true});
    // Strict refuses a subset of what lenient accepts, never more.
    if (strict && !lenient)
        __builtin_trap();
    if (!lenient)
        return 0;
    (void)support::dump(*lenient);
    read_arguments(*lenient);
    if (lenient->is_object())
        for (const auto &[key, value] : lenient->items())
            read_arguments(value);
    return 0;
}
