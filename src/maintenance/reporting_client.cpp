/*
 * Turns a JSON event into an envelope and posts it from a separate thread, so that capturing does
 * not wait for the network. Client::capture_event fills in missing members, runs the hook and
 * hands the envelope to DeliveryTransport, which tags it with the revision of the user's choice
 * and pushes it into a bounded DeliveryQueue; deliver pops it and posts it if that revision still
 * stands. The queue is shared by both threads and also carries their endings: destroying the
 * transport lets deliver drain and finish, and the end of deliver makes later pushes fail. The
 * remaining functions check events against the event model and gather system, compiler, image and
 * stack data for them.
 */
#include "maintenance/reporting_client.h"

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <deque>
#include <future>
#include <mutex>
#include <thread>

#include <elf.h>
#include <link.h>
#include <pthread.h>
#include <sys/utsname.h>
#include <unistd.h>

#define UNW_LOCAL_ONLY
#include <libunwind.h>

#include "context/configuration.h"
#include "maintenance/reporting.h"
#include "platform/http_client.h"
#include "support/random.h"
#include "support/url.h"

namespace reporting {

namespace fs = std::filesystem;

std::string release_name() {
    return std::string(CLIENT_NAME) + "@" + std::string(context::VERSION);
}

namespace {

double unix_now() {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return double(now.tv_sec) + double(now.tv_nsec) / 1e9;
}

std::string rfc3339_now() {
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    gmtime_r(&now, &utc);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
    return text;
}

// The longest result is "0x" and 16 digits, 18 characters, which is also the longest text
// is_address accepts.
std::string hex_address(std::uintptr_t address) {
    char text[24];
    std::snprintf(text, sizeof text, "0x%lx", static_cast<unsigned long>(address));
    return text;
}

} // namespace

// ---- Envelopes

::Status LimitedBuffer::write(std::string_view bytes) {
    // Written as a subtraction so that a huge size cannot wrap a sum. bytes_ stays at or below
    // LIMIT because a refused write appends nothing, so the difference cannot go below zero: with
    // 25,165,820 bytes held, 4 more fit and 5 are refused.
    if (bytes.size() > LIMIT - bytes_.size())
        return fail("report too large");
    bytes_.append(bytes);
    return {};
}

::Status write_envelope(const Envelope &envelope, LimitedBuffer &sink) {
    // Layout: the envelope header on one line, then for each item its header on a line and its
    // payload followed by a newline. An error part-way leaves the earlier pieces in the sink, so a
    // caller must discard the sink on failure, as deliver does.
    LX_TRY_VOID(sink.write(support::dump(envelope.header)));
    LX_TRY_VOID(sink.write("\n"));
    for (const auto &item : envelope.items) {
        Json header = item.header;
        // The length is taken from the payload itself and set on a copy, replacing whatever the
        // item header held. It tells the receiver where a payload ends, which matters for binary
        // attachments that contain newlines.
        header["length"] = item.payload.size();
        LX_TRY_VOID(sink.write(support::dump(header)));
        LX_TRY_VOID(sink.write("\n"));
        LX_TRY_VOID(sink.write(item.payload));
        LX_TRY_VOID(sink.write("\n"));
    }
    return {};
}

// ---- The service address

std::optional<Dsn> parse_dsn(std::string_view text) {
    auto url = support::url::parse(text);
    // The user name is the public key and the last path segment the project id, so both must be
    // present. The host and path checks come first because the code below dereferences the host
    // and calls path.back(), which is undefined on an empty path.
    if (!url || (url->scheme != "https" && url->scheme != "http") || !url->host || url->username.empty() ||
        url->path.empty() || url->path.back().empty() || url->query || url->fragment)
        return std::nullopt;
    Dsn dsn;
    dsn.scheme = url->scheme;
    dsn.public_key = url->username;
    dsn.host = url->host->serialize();
    dsn.port = url->port;
    dsn.project_id = url->path.back();
    if (!std::all_of(dsn.project_id.begin(), dsn.project_id.end(),
                     [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    dsn.path = "/";
    for (std::size_t i = 0; i + 1 < url->path.size(); ++i)
        dsn.path += url->path[i] + "/";
    return dsn;
}

std::string envelope_endpoint(const Dsn &dsn) {
    std::string out = dsn.scheme + "://" + dsn.host;
    if (dsn.port)
        out += ":" + std::to_string(*dsn.port);
    return out + dsn.path + "api/" + dsn.project_id + "/envelope/";
}

std::string auth_header(const Dsn &dsn, double unix_time) {
    char stamp[48];
    std::snprintf(stamp, sizeof stamp, "%.6f", unix_time);
    return "Sentry sentry_key=" + dsn.public_key + ", sentry_version=7, sentry_timestamp=" + stamp +
           ", sentry_client=" + std::string(CLIENT_NAME);
}

// ---- Delivery

struct Delivery {
    enum class Kind { envelope, flush } kind;
    Envelope envelope;
    // Revision of the stored choice at the moment of queuing; deliver compares it with the one on
    // disk before posting. Empty for a flush item.
    std::string revision;
    // Set for a flush item and null for an envelope. Shared, so that deliver can still answer
    // after the waiting caller has timed out and gone.
    std::shared_ptr<std::promise<void>> reply;
};

// A bounded queue with one receiver. Flush items count against the capacity like envelopes.
class DeliveryQueue {
public:
    // Does not wait for room: false means the item was dropped, because four are already waiting
    // or the receiver has ended. An item that deliver has popped no longer counts, so one can be
    // in transit while four wait.
    bool try_push(Delivery item) {
        std::lock_guard lock(mutex_);
        if (receiver_gone_ || items_.size() >= QUEUE_CAPACITY)
            return false;
        items_.push_back(std::move(item));
        ready_.notify_one();
        return true;
    }
    // None once the senders are gone and nothing is left.
    std::optional<Delivery> pop() {
        std::unique_lock lock(mutex_);
        // The predicate covers both reasons to wake. Items are looked at before the end is
        // reported, so whatever was queued before close_senders is still handed out.
        ready_.wait(lock, [&] { return !items_.empty() || senders_gone_; });
        if (items_.empty())
            return std::nullopt;
        Delivery item = std::move(items_.front());
        items_.pop_front();
        return item;
    }
    void close_senders() {
        std::lock_guard lock(mutex_);
        senders_gone_ = true;
        ready_.notify_all();
    }
    void close_receiver() {
        std::lock_guard lock(mutex_);
        // Set under the same lock as the clearing, so a push either lands before and is cleared or
        // comes after and is refused; no item can be left in a queue that nobody reads.
        receiver_gone_ = true;
        items_.clear();
    }

private:
    // Guards the queue and both end flags.
    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<Delivery> items_;
    bool senders_gone_ = false;
    bool receiver_gone_ = false;
};

namespace {

// The revision must match as well as the switch being on: an envelope queued under revision "a" is
// dropped when the file now says "b", even if reporting is enabled there.
bool still_allowed(const fs::path &path, const std::string &revision) {
    const Preference now = preference(path);
    return now.enabled && now.revision == revision;
}

// The delivery thread: one POST per envelope, in queue order, while the choice under which it was
// queued still stands. Nothing is retried and nothing is reported about a failure.
void deliver(std::shared_ptr<DeliveryQueue> queue, std::string address, fs::path path) {
    pthread_setname_np(pthread_self(), "Lanternix error");
    // Closes the receiving end on every way out of the function, including the early return for an
    // address that does not parse. Without it the transport would go on filling a queue that has
    // no reader, and a flush would wait out its time-out.
    struct ReceiverEnd {
        DeliveryQueue &queue;
        ~ReceiverEnd() { queue.close_receiver(); }
    } receiver_end{*queue};

    auto dsn = parse_dsn(address);
    if (!dsn)
        return;
    platform::http_client::Options options;
    // parse_dsn also accepts http, so the restriction to https is made here.
    options.schemes = {"https"};
    options.follow_redirects = false;
    options.connect_timeout = std::chrono::seconds(2);
    options.timeout = std::chrono::seconds(5);
    options.user_agent = std::nullopt;
    options.max_body = 64 * 1024;
    const platform::http_client::Client client(options);
    const std::string endpoint = envelope_endpoint(*dsn);
    // Built once for the thread, so its posts all carry the time at which the thread started, not
    // the time of each event.
    const std::string auth = auth_header(*dsn, unix_now());

    while (auto item = queue->pop()) {
        if (item->kind == Delivery::Kind::flush) {
            // The queue is first in, first out, so reaching this item means the earlier ones were
            // posted, failed or dropped.
            item->reply->set_value();
            continue;
        }
        // Checked before the body is built, to spare that work for an envelope that will be
        // dropped anyway.
        if (!still_allowed(path, item->revision))
            continue;
        LimitedBuffer body;
        if (!write_envelope(item->envelope, body))
            continue;
        // Asked again because building a body of up to 24 MiB takes time in which the user may
        // have changed the choice. This is the last look at it before the post.
        if (!still_allowed(path, item->revision))
            continue;
        platform::http_client::Request request;
        request.method = "POST";
        request.url = endpoint;
        request.headers = {{"X-Sentry-Auth", auth}, {"Content-Type", "application/x-sentry-envelope"}};
        request.body = body.bytes();
        (void)client.send(request);
    }
}

} // namespace

DeliveryTransport::DeliveryTransport(std::shared_ptr<DeliveryQueue> queue, fs::path preference_path)
    : queue_(std::move(queue)), path_(std::move(preference_path)) {}

// Does not wait for the thread. Closing the sending end lets deliver work through what is left and
// then leave its loop; without this it would block in pop for the rest of the process.
DeliveryTransport::~DeliveryTransport() {
    queue_->close_senders();
}

void DeliveryTransport::send_envelope(Envelope envelope) {
    // Read once, so that the enabled flag and the revision stored with the envelope come from the
    // same state of the file.
    const Preference now = preference(path_);
    if (!now.enabled)
        return;
    (void)queue_->try_push(Delivery{Delivery::Kind::envelope, std::move(envelope), now.revision, nullptr});
}

bool DeliveryTransport::flush(std::chrono::milliseconds timeout) {
    auto reply = std::make_shared<std::promise<void>>();
    auto answered = reply->get_future();
    // The flush item needs a free place too, so with four items waiting the answer is false at
    // once, without any waiting.
    if (!queue_->try_push(Delivery{Delivery::Kind::flush, {}, {}, reply}))
        return false;
    // The local reply keeps the promise alive during the wait. If the receiver ends and clears the
    // queue, the flush item goes unanswered and the result is false after the full time-out.
    return answered.wait_for(timeout) == std::future_status::ready;
}

// The result is not null, even without an address or when the thread cannot be started. In those
// cases the receiver is marked as gone, so each push fails and callers need no special case.
std::shared_ptr<DeliveryTransport> DeliveryFactory::create(const std::optional<std::string> &dsn) const {
    auto queue = std::make_shared<DeliveryQueue>();
    if (!dsn) {
        queue->close_receiver();
    } else {
        try {
            // Not joined: it ends by itself once the transport is gone and the queue is drained.
            std::thread(deliver, queue, *dsn, path).detach();
        } catch (const std::system_error &) {
            queue->close_receiver();
        }
    }
    return std::make_shared<DeliveryTransport>(std::move(queue), path);
}

// ---- The client

Client::Client(ClientSettings settings, std::shared_ptr<DeliveryTransport> transport)
    : settings_(std::move(settings)), transport_(std::move(transport)) {}

// Members that are already present are kept, so a caller can supply its own identifier, time or
// platform. The order matters: defaults go in before the hook, so before_send sees and can scrub
// them too, and the envelope is made from what the hook returns.
std::optional<std::string> Client::capture_event(Json event, std::vector<Attachment> attachments) {
    if (!event.is_object())
        return std::nullopt;
    // 32 hex digits without dashes, one of the forms check_event_model accepts.
    if (!event.contains("event_id"))
        event["event_id"] = support::random_text(32, "0123456789abcdef");
    if (!event.contains("timestamp"))
        event["timestamp"] = unix_now();
    if (!event.contains("platform"))
        event["platform"] = "native";
    if (!event.contains("level"))
        event["level"] = "error";
    if (!event.contains("sdk"))
        event["sdk"] = Json{{"name", CLIENT_NAME}, {"version", std::string(context::VERSION)}};
    // A value that is not an object is replaced, because the lines below insert members into it.
    if (!event.contains("contexts") || !event["contexts"].is_object())
        event["contexts"] = Json::object();
    if (!event["contexts"].contains("os"))
        event["contexts"]["os"] = os_context();
    if (!event["contexts"].contains("compiler"))
        event["contexts"]["compiler"] = compiler_context();
    // The interface's own events get no list of this process's images.
    if (event["platform"] != "javascript" && !event.contains("debug_meta"))
        event["debug_meta"] = Json{{"images", loaded_images()}};

    if (settings_.before_send) {
        // The event is moved into the hook, so it must not be used again until the hook's result
        // is moved back. An empty result means the event is dropped.
        auto kept = settings_.before_send(std::move(event));
        if (!kept)
            return std::nullopt;
        event = std::move(*kept);
    }
    // Read after the hook, so that the envelope header names the identifier that the payload
    // carries. If the hook left something other than a string, the identifier is empty.
    const auto id = event["event_id"].is_string() ? event["event_id"].get<std::string>() : std::string();
    Envelope envelope;
    envelope.header = Json{{"event_id", id}, {"sent_at", rfc3339_now()}, {"dsn", settings_.dsn}};
    envelope.items.push_back({Json{{"type", "event"}}, support::dump(event)});
    for (auto &attachment : attachments)
        envelope.items.push_back({Json{{"type", "attachment"},
                                       {"filename", attachment.filename},
                                       {"attachment_type", attachment.attachment_type}},
                                  std::move(attachment.bytes)});
    // The transport gives no word on whether it kept the envelope, so the identifier returned
    // means that the event passed the hook, not that it was delivered.
    transport_->send_envelope(std::move(envelope));
    return id;
}

bool Client::flush(std::chrono::milliseconds timeout) {
    return transport_->flush(timeout);
}

// Waits for the queue but does not end the delivery thread; that happens when the last owner of
// the transport lets it go.
void Client::close(std::chrono::milliseconds timeout) {
    (void)transport_->shutdown(timeout);
}

namespace {
// Guards the pointer only, not the client behind it.
std::mutex client_mutex;
std::shared_ptr<Client> process_client;
} // namespace

void bind_client(std::shared_ptr<Client> client) {
    std::lock_guard lock(client_mutex);
    // If this was the last reference to the previous client, that client is destroyed here with
    // the lock held. Its destruction, including what its hook captured, must therefore not call
    // bind_client or current_client, as the mutex is not recursive.
    process_client = std::move(client);
}

// Hands out a shared copy, so a caller can go on using the client after another thread has bound a
// different one. May be null.
std::shared_ptr<Client> current_client() {
    std::lock_guard lock(client_mutex);
    return process_client;
}

// ---- The event model

namespace {

::Status wrong(std::string_view where) {
    return fail("event member " + std::string(where) + " does not fit the event model");
}

// Takes an unsigned number or "0x" with 1 to 16 hex digits, as many as 64 bits need. "0x" alone
// and a string without the prefix are refused.
bool is_address(const Json &value) {
    if (value.is_number_unsigned())
        return true;
    if (!value.is_string())
        return false;
    const auto &text = value.get_ref<const std::string &>();
    return text.size() > 2 && text.size() <= 18 && text.starts_with("0x") &&
           text.find_first_not_of("0123456789abcdefABCDEF", 2) == std::string::npos;
}

::Status check_frames(const Json &stacktrace, std::string_view where) {
    if (!stacktrace.is_object())
        return wrong(where);
    // A stack trace without frames is accepted; a "frames" member that is present must be an
    // array.
    auto frames = stacktrace.find("frames");
    if (frames == stacktrace.end())
        return {};
    if (!frames->is_array())
        return wrong(std::string(where) + ".frames");
    for (const auto &frame : *frames) {
        if (!frame.is_object())
            return wrong(std::string(where) + ".frames");
        for (const auto &[key, value] : frame.items()) {
            // Starts as true, so a key not named below passes with any value. A known key set to
            // null fails, since null is none of the wanted types.
            bool fits = true;
            if (key == "filename" || key == "function" || key == "module" || key == "symbol" ||
                key == "abs_path" || key == "package" || key == "platform")
                fits = value.is_string();
            else if (key == "lineno" || key == "colno")
                fits = value.is_number_unsigned();
            else if (key == "in_app")
                fits = value.is_boolean();
            else if (key == "image_addr" || key == "symbol_addr" || key == "instruction_addr")
                fits = is_address(value);
            if (!fits)
                return wrong(std::string(where) + ".frames." + key);
        }
    }
    return {};
}

::Status check_values(const Json &list, std::string_view where, bool thread) {
    // The list must be wrapped as {"values": [...]}; a bare array does not fit.
    if (!list.is_object() || !list.contains("values") || !list["values"].is_array())
        return wrong(where);
    for (const auto &element : list["values"]) {
        if (!element.is_object())
            return wrong(std::string(where) + ".values");
        for (const auto &[key, value] : element.items()) {
            bool fits = true;
            // Nested errors are returned as they come, with a path that grows on the way down: a
            // bad line number is named "exception.stacktrace.frames.lineno".
            if (key == "stacktrace") {
                LX_TRY_VOID(check_frames(value, std::string(where) + ".stacktrace"));
            } else if (!thread && (key == "type" || key == "value" || key == "module"))
                fits = value.is_string();
            else if (thread && key == "id")
                fits = value.is_number_unsigned() || value.is_string();
            else if (thread && (key == "current" || key == "crashed"))
                fits = value.is_boolean();
            else if (thread && key == "name")
                fits = value.is_string();
            if (!fits)
                return wrong(std::string(where) + "." + key);
        }
    }
    return {};
}

} // namespace

::Status check_event_model(const Json &event) {
    if (!event.is_object())
        return wrong("event");
    // The comparison is exact, so "Error" or "warn" does not fit.
    static constexpr std::array<std::string_view, 5> LEVELS{"debug", "info", "warning", "error", "fatal"};
    for (const auto &[key, value] : event.items()) {
        bool fits = true;
        if (key == "event_id") {
            // Dashes are removed from a copy before counting, so the 36-character dashed form
            // passes as well as 32 plain digits. A value that is not a string becomes empty and
            // fails the length test.
            auto id = value.is_string() ? value.get<std::string>() : std::string();
            std::erase(id, '-');
            fits = id.size() == 32 && id.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos;
        } else if (key == "timestamp")
            fits = value.is_number() || value.is_string();
        else if (key == "level")
            fits = value.is_string() &&
                   std::find(LEVELS.begin(), LEVELS.end(), value.get<std::string>()) != LEVELS.end();
        else if (key == "platform" || key == "release" || key == "environment" || key == "server_name" ||
                 key == "transaction" || key == "logger" || key == "dist")
            fits = value.is_string();
        else if (key == "tags") {
            // One tag that is not a string, such as a number, makes the whole member fail.
            fits = value.is_object();
            if (fits)
                for (const auto &[name, tag] : value.items())
                    fits = fits && tag.is_string();
        } else if (key == "extra" || key == "user" || key == "request")
            fits = value.is_object();
        else if (key == "sdk")
            fits = value.is_object() && value.contains("name") && value["name"].is_string() &&
                   value.contains("version") && value["version"].is_string();
        else if (key == "exception") {
            LX_TRY_VOID(check_values(value, "exception", false));
        } else if (key == "threads") {
            LX_TRY_VOID(check_values(value, "threads", true));
        } else if (key == "stacktrace") {
            LX_TRY_VOID(check_frames(value, "stacktrace"));
        } else if (key == "debug_meta") {
            fits = value.is_object() && (!value.contains("images") || value["images"].is_array());
            if (fits && value.contains("images"))
                for (const auto &image : value["images"])
                    fits = fits && image.is_object();
        } else if (key == "contexts") {
            fits = value.is_object();
            if (fits)
                for (const auto &[name, context] : value.items())
                    fits = fits && context.is_object();
        }
        // Stops at the first member that does not fit. Members not named above are let through,
        // because fits is still true for them.
        if (!fits)
            return wrong(key);
    }
    return {};
}

// ---- What the integrations add

Json os_context() {
    utsname name{};
    if (uname(&name) != 0)
        return Json{{"type", "os"}, {"name", "Linux"}};
    return Json{
        {"type", "os"}, {"name", name.sysname}, {"version", name.release}, {"kernel_version", name.version}};
}

Json compiler_context() {
    return Json{{"type", "runtime"}, {"name", "g++"}, {"version", __VERSION__}};
}

namespace {

std::string hex_bytes(const unsigned char *bytes, std::size_t size) {
    static constexpr char HEX[] = "0123456789abcdef";
    std::string out;
    for (std::size_t i = 0; i < size; ++i) {
        out += HEX[bytes[i] >> 4];
        out += HEX[bytes[i] & 15];
    }
    return out;
}

} // namespace

// Bytes past the sixteenth are ignored and a shorter id is padded with zeros. Bytes 01 02 03 up to
// 10 (hex) give "04030201-0605-0807-090a-0b0c0d0e0f10": the first group of four and the next two
// pairs are reversed, the rest keeps its order.
std::string debug_id_from_build_id(std::string_view build_id) {
    // The first 16 bytes read as a GUID, whose first three fields are little-endian.
    unsigned char guid[16] = {};
    std::memcpy(guid, build_id.data(), std::min<std::size_t>(16, build_id.size()));
    std::swap(guid[0], guid[3]);
    std::swap(guid[1], guid[2]);
    std::swap(guid[4], guid[5]);
    std::swap(guid[6], guid[7]);
    const std::string hex = hex_bytes(guid, 16);
    return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) +
           "-" + hex.substr(20);
}

Json image_record(const std::string &path, std::uintptr_t base, std::size_t size, std::string_view build_id) {
    Json image{{"type", "elf"}, {"image_addr", hex_address(base)}, {"image_size", size}, {"code_file", path}};
    // Without a build id both identifiers are left out rather than set to an empty or all-zero
    // value.
    if (!build_id.empty()) {
        image["code_id"] =
            hex_bytes(reinterpret_cast<const unsigned char *>(build_id.data()), build_id.size());
        image["debug_id"] = debug_id_from_build_id(build_id);
    }
    return image;
}

namespace {

std::string note_build_id(const ElfW(Nhdr) * note, std::size_t size) {
    const char *at = reinterpret_cast<const char *>(note);
    const char *end = at + size;
    // Goes on only while a whole note header still fits in the range.
    while (at + sizeof(ElfW(Nhdr)) <= end) {
        const auto *header = reinterpret_cast<const ElfW(Nhdr) *>(at);
        const char *name = at + sizeof(ElfW(Nhdr));
        // Name and description are each padded to a multiple of 4, while the header holds the
        // unpadded sizes: 5 becomes 8 and 20 stays 20. A note with the name "GNU" and a 20-byte id
        // thus takes 12 + 4 + 20 = 36 bytes.
        const char *desc = name + ((header->n_namesz + 3) & ~3u);
        const char *next = desc + ((header->n_descsz + 3) & ~3u);
        // A note that claims to run past the end stops the walk before its name or description is
        // read.
        if (next > end)
            break;
        // The name size of 4 includes the terminating zero, and the comparison covers it. Other
        // owners may use the same type number, so the type alone is not enough.
        if (header->n_type == NT_GNU_BUILD_ID && header->n_namesz == 4 && std::memcmp(name, "GNU", 4) == 0)
            return std::string(desc, header->n_descsz);
        at = next;
    }
    return {};
}

} // namespace

std::string build_id_of_notes(const void *notes, std::size_t size) {
    return note_build_id(static_cast<const ElfW(Nhdr) *>(notes), size);
}

Json loaded_images() {
    Json images = Json::array();
    // The callback captures nothing, as a C function pointer requires, and gets the list through
    // the data pointer. It returns 0 also for objects it skips, since any other value would end
    // the iteration.
    dl_iterate_phdr(
        [](dl_phdr_info *info, std::size_t, void *data) {
            auto &list = *static_cast<Json *>(data);
            // Starting values that any loadable segment replaces. If there is none, low stays
            // above high and the object is skipped below.
            std::uintptr_t low = UINTPTR_MAX, high = 0;
            std::string build_id;
            for (int i = 0; i < info->dlpi_phnum; ++i) {
                const auto &header = info->dlpi_phdr[i];
                if (header.p_type == PT_LOAD) {
                    low = std::min<std::uintptr_t>(low, header.p_vaddr);
                    // Uses the size in memory, which includes zero-filled data that the file does
                    // not hold. Segments at 0x0 of 0x1000 bytes and at 0x2000 of 0x500 bytes give
                    // low 0, high 0x2500 and an image size of 0x2500.
                    high = std::max<std::uintptr_t>(high, header.p_vaddr + header.p_memsz);
                } else if (header.p_type == PT_NOTE && build_id.empty()) {
                    // Reads the notes from the loaded image in memory, not from the file. The
                    // first note segment with a build id wins.
                    build_id =
                        note_build_id(reinterpret_cast<const ElfW(Nhdr) *>(info->dlpi_addr + header.p_vaddr),
                                      header.p_memsz);
                }
            }
            if (low >= high)
                return 0;
            std::string path = info->dlpi_name ? info->dlpi_name : "";
            // The main program is listed with an empty name, so its path is taken from /proc
            // instead.
            if (path.empty()) {
                char exe[4096];
                const ssize_t got = readlink("/proc/self/exe", exe, sizeof exe - 1);
                // readlink writes no terminating zero, so the string is built from the returned
                // length. On failure the path stays empty and the image is left out.
                path = got > 0 ? std::string(exe, std::size_t(got)) : std::string();
            }
            // The vDSO is mapped by the kernel and has no file whose path could be given.
            if (path.empty() || path.starts_with("linux-vdso"))
                return 0;
            // The segment addresses are relative to the load address. For an executable linked at
            // a fixed 0x400000 the load address is 0 and low supplies the whole base.
            list.push_back(image_record(path, info->dlpi_addr + low, high - low, build_id));
            return 0;
        },
        &images);
    return images;
}

std::vector<std::uintptr_t> current_stack(std::size_t skip) {
    void *addresses[128];
    const int count = unw_backtrace(addresses, 128);
    std::vector<std::uintptr_t> out;
    // Leaves out the first skip + 1 entries, the extra one being this function's own: with skip 2
    // the result begins at addresses[3]. It is empty when the stack is no deeper than that. At
    // most 128 entries are collected, so a very deep stack loses its outermost callers.
    for (int i = int(skip) + 1; i < count; ++i)
        out.push_back(reinterpret_cast<std::uintptr_t>(addresses[i]));
    return out;
}

Json frames_from(const std::vector<std::uintptr_t> &addresses) {
    Json frames = Json::array();
    // Walks backwards to turn the order round: addresses a, b, c with a innermost become the
    // frames c, b, a.
    for (auto it = addresses.rbegin(); it != addresses.rend(); ++it)
        frames.push_back(Json{{"instruction_addr", hex_address(*it)}});
    return frames;
}

} // namespace reporting
