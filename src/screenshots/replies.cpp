// What the screenshot service answers, read and checked: the client catalogue, the hosted assets,
// the run's screenshots, and the text forms in them (UUIDs, RFC 3339 times). Apart from the commands
// so that they can be exercised on the service's replies alone.
#include <algorithm>
#include <atomic>
#include <set>

#include "cloud/endpoints.h"
#include "cloud/tokens.h"
#include "platform/runtime.h"
#include "screenshots/runs.h"
#include "support/url.h"

namespace lanternix_api {

namespace {

constexpr std::string_view INVALID_REQUEST = "lanternix_invalid_request";
constexpr std::string_view INVALID_RESPONSE = "lanternix_invalid_response";
constexpr std::string_view SELECT = "lanternix_select_clients";

std::unexpected<std::string> failure(std::string_view code) {
    return fail(std::string(code));
}

// Null selects the steady clock. The pointer is not owned, so a clock set here must outlive its
// use.
std::atomic<const runtime::Clock *> clock_override{nullptr};

bool mode_name(const Json &mode) {
    return mode.is_string() && (mode == "light" || mode == "dark" || mode == "forced_dark");
}

// Upper case is refused: fingerprints are compared as plain text, so one value must have one
// spelling.
bool lower_hex64(const Json &value) {
    if (!value.is_string())
        return false;
    const auto &text = value.get_ref<const std::string &>();
    return text.size() == 64 &&
           std::ranges::all_of(text, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

} // namespace

std::chrono::steady_clock::time_point run_clock() {
    if (const auto *clock = clock_override.load())
        return clock->now();
    return std::chrono::steady_clock::now();
}

// Null for a missing member and for a value that is not an object, which lets lookups be chained.
// A member that is present but null gives a pointer to that null. The pointer leads into the
// object and is valid only while the object lives unchanged.
const Json *member(const Json &object, std::string_view name) {
    if (!object.is_object())
        return nullptr;
    auto it = object.find(name);
    return it == object.end() ? nullptr : &*it;
}

// Takes two forms: an array of exactly three strings, matched by position, or an object with the
// members root, context and testId. Other members of the object are ignored.
Result<ImageRequest> read_image_request(const Json &value) {
    auto text = [](const Json &v) -> Result<std::string> {
        if (!v.is_string())
            return fail("invalid type: " + std::string(v.type_name()) + ", expected a string");
        return v.get<std::string>();
    };
    if (value.is_array()) {
        if (value.size() != 3)
            return fail("invalid length " + std::to_string(value.size()) +
                        ", expected struct ImageRequest with 3 elements");
        auto first = LX_TRY(text(value[0]));
        auto second = LX_TRY(text(value[1]));
        auto third = LX_TRY(text(value[2]));
        return ImageRequest{std::move(first), std::move(second), std::move(third)};
    }
    if (!value.is_object())
        return fail("invalid type: " + std::string(value.type_name()) + ", expected struct ImageRequest");
    ImageRequest request;
    // The fields are read in this order, so the first one that is missing or not a string decides
    // the error.
    for (auto [key, target] : {std::pair{"root", &request.root}, std::pair{"context", &request.context},
                               std::pair{"testId", &request.test_id}}) {
        const Json *found = member(value, key);
        if (!found)
            return fail("missing field `" + std::string(key) + "`");
        *target = LX_TRY(text(*found));
    }
    return request;
}

// Joins the JSON text of both values, quotes included: client "app1" in mode "dark" gives
// "app1":"dark". A missing member counts as null. The links remembered for a run are filed under
// this key, so changing its form would cut them off from their entries.
std::string screenshot_key(const Json &entry) {
    const Json *client = member(entry, "client_id");
    const Json *mode = member(entry, "mode");
    return support::dump(client ? *client : Json()) + ":" + support::dump(mode ? *mode : Json());
}

// Gives no value as long as one entry is neither complete nor failed. With three finished entries,
// 0 failed is "completed", 1 or 2 "partial_failure" and 3 "failed". An empty list counts as
// "completed".
std::optional<std::string> finished_status(const Json &screenshots) {
    std::size_t failed = 0;
    for (const auto &entry : screenshots) {
        const Json *status = member(entry, "status");
        if (!status || (*status != "complete" && *status != "failed"))
            return std::nullopt;
        failed += *status == "failed" ? 1 : 0;
    }
    if (failed == 0)
        return "completed";
    return failed == screenshots.size() ? "failed" : "partial_failure";
}

// Builds one entry for each requested client and mode, in the order of the request, and looks each
// up in the reply. Screenshots that were not asked for are therefore dropped, and a pair the reply
// does not mention stays "pending". A reply without a screenshots array is an error, but an empty
// array is not.
Result<Json> snapshot(const Json &reply, std::string_view test_id, const Json &clients, std::string_view context,
                      std::optional<std::uint64_t> credits_consumed, std::chrono::steady_clock::time_point started) {
    const Json *data = member(reply, "data");
    const Json *shots = data ? member(*data, "screenshots") : nullptr;
    if (!shots || !shots->is_array() || !clients.is_array())
        return fail("lanternix_invalid_response");
    Json entries = Json::array();
    for (const auto &client : clients) {
        const Json *id = member(client, "id");
        const Json *modes = member(client, "modes");
        if (!modes || !modes->is_array())
            return fail("lanternix_invalid_response");
        const Json client_id = id ? *id : Json();
        for (const auto &mode : *modes) {
            std::string status = "pending";
            Json url;
            // The first screenshot matching both client and mode decides; later duplicates are not
            // looked at. A missing or non-text status leaves "pending", while an unknown status
            // text rejects the whole reply.
            for (const auto &shot : *shots) {
                const Json *app = member(shot, "app");
                const Json *shot_mode = member(shot, "mode");
                if (!app || !shot_mode || *app != client_id || *shot_mode != mode)
                    continue;
                if (const Json *given = member(shot, "status"); given && given->is_string()) {
                    status = given->get<std::string>();
                    if (status != "failed" && status != "pending" && status != "complete" &&
                        status != "processing")
                        return fail("lanternix_invalid_response");
                }
                // A link is kept only for a complete screenshot on the storage host. Otherwise the
                // entry keeps its status, with a null url and "not_available".
                const Json *shot_url = member(shot, "url");
                if (status == "complete" && shot_url && shot_url->is_string() &&
                    image_url(shot_url->get_ref<const std::string &>()))
                    url = *shot_url;
                break;
            }
            // Read before url is moved into the entry below.
            const bool linked = url.is_string();
            entries.push_back(Json{{"client_id", client_id},
                                   {"mode", mode},
                                   {"status", status},
                                   {"url", std::move(url)},
                                   {"link_status", linked ? "available" : "not_available"}});
        }
    }
    std::string status;
    // A finished run keeps its final status however long it took. Only an unfinished one is
    // measured against STALLED_AFTER, and at exactly that age it is still "processing".
    if (auto finished = finished_status(entries))
        status = *finished;
    else
        status = run_clock() - started > STALLED_AFTER ? "stalled" : "processing";
    const Json *meta = member(reply, "meta");
    const Json *credits = meta ? member(*meta, "credits") : nullptr;
    Json out = Json::object();
    out["test_id"] = test_id;
    out["context"] = context;
    out["status"] = status;
    out["screenshots"] = std::move(entries);
    out["credits_consumed"] = credits_consumed ? Json(*credits_consumed) : Json();
    out["poll_after_seconds"] = 10;
    out["credits"] = credits ? *credits : Json();
    return out;
}

// ---- The service's formats

Result<Json> catalog(const Json &reply) {
    // Turns the apps object, keyed by client id, into an array of id, name and modes. One
    // malformed app rejects the whole catalogue.
    const Json *data = member(reply, "data");
    const Json *apps = data ? member(*data, "apps") : nullptr;
    if (!apps || !apps->is_object())
        return failure(INVALID_RESPONSE);
    std::vector<std::string> names;
    for (const auto &[name, value] : apps->items())
        names.push_back(name);
    // Sorting by id makes the order of the result independent of the order in the reply.
    std::ranges::sort(names);
    Json entries = Json::array();
    for (const auto &name : names) {
        const Json &app = (*apps)[name];
        const Json *modes = member(app, "modes");
        if (name.empty() || name.find(':') != std::string::npos || !modes || !modes->is_array() ||
            !std::ranges::all_of(*modes, mode_name))
            return failure(INVALID_RESPONSE);
        // An app without modes is valid but left out, so selected_apps cannot find it and refuses
        // it if chosen.
        if (modes->empty())
            continue;
        const Json *display = member(app, "name");
        // The id stands in for a display name that is missing or not a string.
        entries.push_back(Json{{"id", name},
                               {"name", display && display->is_string() ? *display : Json(name)},
                               {"modes", *modes}});
    }
    return entries;
}

// Checks the user's choice against the catalogue and gives the form the service takes, such as
// {"app1": {"modes": ["dark"]}}. The catalogue is read first, so a malformed reply is reported as
// an invalid response even when the choice is bad too. Between 1 and 100 clients are allowed.
Result<Json> selected_apps(const Json &clients, const Json &catalogue_reply) {
    auto catalogue = LX_TRY(catalog(catalogue_reply));
    if (!clients.is_array() || clients.empty() || clients.size() > 100)
        return failure(SELECT);
    // The map finds repeated ids and later yields the clients in ascending order of id.
    std::map<std::string, Json> chosen;
    for (const auto &entry : clients) {
        const Json *id = member(entry, "id");
        const Json *modes = member(entry, "modes");
        if (!id || !id->is_string() || !modes || !modes->is_array() || modes->empty())
            return failure(SELECT);
        auto offered = std::ranges::find_if(catalogue, [&](const Json &c) { return c["id"] == *id; });
        // A client that is not offered, or is named twice, fails the whole selection instead of
        // being skipped.
        if (offered == catalogue.end() || chosen.contains(id->get<std::string>()))
            return failure(SELECT);
        Json kept = Json::array();
        for (const auto &mode : *modes) {
            if (std::ranges::find((*offered)["modes"], mode) == (*offered)["modes"].end())
                return failure(SELECT);
            // Repeated modes are merged, first occurrence first: dark, light, dark becomes dark,
            // light.
            if (std::ranges::find(kept, mode) == kept.end())
                kept.push_back(mode);
        }
        chosen.emplace(id->get<std::string>(), Json{{"modes", std::move(kept)}});
    }
    Json selection = Json::object();
    for (auto &[id, value] : chosen)
        selection[id] = std::move(value);
    return selection;
}

// Takes 1 to 64 fingerprints of 64 lower-case hex digits each. Text of this form needs no escaping
// in a query, and assets_operation relies on that. Repeated values are kept.
Result<std::vector<std::string>> fingerprint_list(const Json &value) {
    if (!value.is_array() || value.empty() || value.size() > 64 || !std::ranges::all_of(value, lower_hex64))
        return failure(INVALID_REQUEST);
    std::vector<std::string> out;
    for (const auto &entry : value)
        out.push_back(entry.get<std::string>());
    return out;
}

// Maps each fingerprint to its hosted URL. A single bad entry rejects the whole reply, but a
// fingerprint that was asked for and not returned is simply absent from the map.
Result<Json> hosted_assets(const Json &reply, const std::vector<std::string> &asked) {
    const Json *data = member(reply, "data");
    const Json *assets = data ? member(*data, "assets") : nullptr;
    if (!assets || !assets->is_array() || assets->size() > 64)
        return failure(INVALID_RESPONSE);
    auto web_app = support::url::parse(cloud::endpoints::web_app_origin());
    // A link must outlive the present by more than 300 seconds: at time 1000, an expiry of 1300 is
    // refused and 1301 accepted.
    const auto limit = static_cast<std::int64_t>(cloud::now_seconds()) + 300;
    Json map = Json::object();
    std::set<std::string> seen;
    for (const auto &entry : *assets) {
        const Json *fingerprint = member(entry, "fingerprint");
        const Json *url = member(entry, "url");
        const Json *expires = member(entry, "expires_at");
        if (!fingerprint || !fingerprint->is_string() || !url || !url->is_string() || !expires ||
            !expires->is_string())
            return failure(INVALID_RESPONSE);
        const auto &print = fingerprint->get_ref<const std::string &>();
        auto parsed = support::url::parse(url->get_ref<const std::string &>());
        auto expiry = rfc3339_seconds(expires->get_ref<const std::string &>());
        // The insert both records the fingerprint and detects a repeated one. If the web app
        // origin does not parse, every entry is refused, though an empty list still passes.
        if (std::ranges::find(asked, print) == asked.end() || !seen.insert(print).second || !parsed ||
            !web_app || parsed->scheme != "https" || parsed->host != web_app->host ||
            !parsed->username.empty() || !parsed->password.empty() ||
            !parsed->pathname().starts_with("/rails/active_storage/blobs/") || !expiry || *expiry <= limit)
            return failure(INVALID_RESPONSE);
        map[print] = *url;
    }
    return Json{{"assets", std::move(map)}};
}

// ---- Text forms

bool uuid_text(std::string_view text) {
    // Both wrappers leave 36 characters: 45 less the 9 of "urn:uuid:", or 38 less two braces. The
    // dashed form is then checked below. The prefix must be in lower case, the digits may be in
    // either case.
    if (text.size() == 45 && text.substr(0, 9) == "urn:uuid:")
        text.remove_prefix(9);
    else if (text.size() == 38 && text.front() == '{' && text.back() == '}')
        text = text.substr(1, 36);
    auto hex = [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    };
    // The bare form, without dashes, is accepted only when nothing was stripped, since stripping
    // leaves 36 characters.
    if (text.size() == 32)
        return std::ranges::all_of(text, hex);
    if (text.size() != 36)
        return false;
    for (std::size_t i = 0; i < 36; ++i) {
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash ? text[i] != '-' : !hex(text[i]))
            return false;
    }
    return true;
}

// Gives the seconds since 1970-01-01 UTC, or no value for text that is malformed or out of range.
// "1970-01-01T01:00:00+01:00" gives 0.
std::optional<std::int64_t> rfc3339_seconds(std::string_view t) {
    auto digits = [&](std::size_t at, std::size_t n) -> std::optional<int> {
        // Past the end gives no value, so the fields can be read before the length is tested.
        if (at + n > t.size())
            return std::nullopt;
        int v = 0;
        for (std::size_t i = at; i < at + n; ++i) {
            if (t[i] < '0' || t[i] > '9')
                return std::nullopt;
            v = v * 10 + (t[i] - '0');
        }
        return v;
    };
    auto year = digits(0, 4), month = digits(5, 2), day = digits(8, 2), hour = digits(11, 2),
         minute = digits(14, 2), second = digits(17, 2);
    // The length test comes first, since the separators are then read by index. Twenty characters
    // are the shortest form: 19 for date and time and at least one for the zone.
    if (t.size() < 20 || !year || !month || !day || !hour || !minute || !second || t[4] != '-' ||
        t[7] != '-' || (t[10] != 'T' && t[10] != 't' && t[10] != ' ') || t[13] != ':' || t[16] != ':')
        return std::nullopt;
    static constexpr int DAYS[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // DAYS allows 29 for February, and the leap test narrows it: 2000-02-29 passes, 2100-02-29
    // does not. Second 60 is accepted and counts as the first second of the next minute.
    const bool leap = (*year % 4 == 0 && *year % 100 != 0) || *year % 400 == 0;
    if (*month < 1 || *month > 12 || *day < 1 || *day > DAYS[*month - 1] ||
        (*month == 2 && *day == 29 && !leap) || *hour > 23 || *minute > 59 || *second > 60)
        return std::nullopt;
    std::size_t at = 19;
    // A fraction needs at least one digit after the dot and is then skipped, so the time is
    // rounded down to the whole second.
    if (at < t.size() && t[at] == '.') {
        std::size_t start = ++at;
        while (at < t.size() && t[at] >= '0' && t[at] <= '9')
            ++at;
        if (at == start)
            return std::nullopt;
    }
    std::int64_t offset = 0;
    if (at < t.size() && (t[at] == 'Z' || t[at] == 'z')) {
        ++at;
    } else if (at < t.size() && (t[at] == '+' || t[at] == '-')) {
        auto oh = digits(at + 1, 2), om = digits(at + 4, 2);
        if (!oh || !om || at + 3 >= t.size() || t[at + 3] != ':' || *oh > 23 || *om > 59)
            return std::nullopt;
        // The offset is subtracted at the end, as local time runs ahead of UTC for '+': "+02:30"
        // takes away 9000 seconds. The 6 characters passed over are the sign, two digits, the
        // colon and two digits.
        offset = (t[at] == '+' ? 1 : -1) * (*oh * 3600 + *om * 60);
        at += 6;
    } else {
        return std::nullopt;
    }
    // Text after the zone makes the whole time invalid.
    if (at != t.size())
        return std::nullopt;
    // Days from the civil date (proleptic Gregorian).
    const int y = *year - (*month <= 2 ? 1 : 0);
    // Years are counted from March, which puts the leap day at the end of a year. An era is 400
    // such years, or 146097 days.
    const int era = (y >= 0 ? y : y - 399) / 400;
    const int yoe = y - era * 400;
    // March becomes 0 and February 11. The next line then gives the days before the month: 0 for
    // March, 31 for April, 61 for May.
    const int mp = (*month + 9) % 12;
    const int doy = (153 * mp + 2) / 5 + *day - 1;
    const int doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // For 1970-01-01, y is 1969, era 4, yoe 369, doy 306 and doe 135080; 584388 + 135080 - 719468
    // is 0.
    const std::int64_t days = static_cast<std::int64_t>(era) * 146097 + doe - 719468;
    return days * 86400 + *hour * 3600 + *minute * 60 + *second - offset;
}

namespace testing {

void set_clock(const runtime::Clock *clock) {
    clock_override.store(clock);
}

} // namespace testing

} // namespace lanternix_api
