#pragma once
// The error-report client: events as JSON values checked against the event model, the Sentry
// envelope writer, the service address (DSN), and the delivery path (a queue of 4 and one thread
// that posts each envelope over HTTPS). Private to error reporting; the rest of the program goes
// through reporting.h.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/json.h"
#include "support/result.h"

namespace reporting {

using support::Json;

inline constexpr std::string_view CLIENT_NAME = "lanternix-desktop";
inline constexpr std::chrono::milliseconds CLOSE_TIMEOUT{200};
inline constexpr std::chrono::milliseconds REPORTER_FLUSH_TIMEOUT{6000};
inline constexpr std::size_t QUEUE_CAPACITY = 4;

std::string release_name();

// ---- Envelopes

struct EnvelopeItem {
    Json header; // "type" and its own keys; the writer adds "length"
    std::string payload;
};
struct Envelope {
    Json header; // "event_id", "sent_at", "dsn"
    std::vector<EnvelopeItem> items;
};

// The envelope writer's sink: refuses whole any write that would pass 24 MiB ("report too large").
class LimitedBuffer {
public:
    static constexpr std::size_t LIMIT = 25'165'824;
    ::Status write(std::string_view bytes);
    const std::string &bytes() const { return bytes_; }

private:
    std::string bytes_;
};

::Status write_envelope(const Envelope &envelope, LimitedBuffer &sink);

// ---- The service address

struct Dsn {
    std::string scheme;
    std::string public_key;
    std::string host;
    std::optional<std::uint16_t> port;
    std::string path; // up to and including the "/" before the project id
    std::string project_id;
};
std::optional<Dsn> parse_dsn(std::string_view text);
std::string envelope_endpoint(const Dsn &dsn);
std::string auth_header(const Dsn &dsn, double unix_time);
// The address in force: the compiled-in one, or the one a test set.
std::string configured_address();

// ---- Delivery

class DeliveryQueue;

// The sending end of the queue. Never blocks: a full queue or a gone thread drops the envelope.
class DeliveryTransport {
public:
    DeliveryTransport(std::shared_ptr<DeliveryQueue> queue, std::filesystem::path preference_path);
    ~DeliveryTransport();
    DeliveryTransport(const DeliveryTransport &) = delete;
    DeliveryTransport &operator=(const DeliveryTransport &) = delete;

    void send_envelope(Envelope envelope);
    // True when everything queued before the call was handled within the time-out.
    bool flush(std::chrono::milliseconds timeout);
    bool shutdown(std::chrono::milliseconds timeout) { return flush(timeout); }

private:
    std::shared_ptr<DeliveryQueue> queue_;
    std::filesystem::path path_;
};

struct DeliveryFactory {
    std::filesystem::path path;
    // Starts the delivery thread for the service address `dsn` (none: a transport that discards
    // everything).
    std::shared_ptr<DeliveryTransport> create(const std::optional<std::string> &dsn) const;
};

// ---- The client

struct Attachment {
    std::string filename;
    std::string attachment_type; // "event.minidump", ...
    std::string bytes;
};

struct ClientSettings {
    std::string dsn;
    std::filesystem::path preference_path;
    // Event in, event or nothing out; runs on the capturing thread before the envelope is made.
    std::function<std::optional<Json>(Json)> before_send;
};

class Client {
public:
    Client(ClientSettings settings, std::shared_ptr<DeliveryTransport> transport);
    // Fills in what the client knows (identifier, time, contexts, loaded images), runs the
    // before-send hook and queues the envelope; answers the event identifier when it was queued.
    std::optional<std::string> capture_event(Json event, std::vector<Attachment> attachments = {});
    bool flush(std::chrono::milliseconds timeout = CLOSE_TIMEOUT);
    void close(std::chrono::milliseconds timeout = CLOSE_TIMEOUT);

private:
    ClientSettings settings_;
    std::shared_ptr<DeliveryTransport> transport_;
};

// A client with the system's settings and hooks over a fresh delivery thread.
std::shared_ptr<Client> make_client(const std::filesystem::path &preference_path, const std::string &address);

// The process-wide client (none before initialise and after its guard is dropped).
void bind_client(std::shared_ptr<Client> client);
std::shared_ptr<Client> current_client();

// Whether a JSON value fits the event model: the known members carry the types the service
// expects. The message names the first member that does not.
::Status check_event_model(const Json &event);

// What the contexts and loaded-image integrations add.
Json os_context();
Json compiler_context();
Json loaded_images();

// One "debug_meta" image of an ELF object mapped at `base`; `build_id` is the raw GNU build id.
Json image_record(const std::string &path, std::uintptr_t base, std::size_t size, std::string_view build_id);
// The GNU build id among ELF notes, empty when there is none.
std::string build_id_of_notes(const void *notes, std::size_t size);

// Return addresses of the calling thread, innermost first.
std::vector<std::uintptr_t> current_stack(std::size_t skip = 0);
// Frames in the event model's order (outermost first) from return addresses, innermost first.
Json frames_from(const std::vector<std::uintptr_t> &addresses);

} // namespace reporting
