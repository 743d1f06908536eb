// The keychain over the Secret Service (libsecret), built as the module "lanternix-keychain.so" that
// platform::keychain loads on the first call, so that roles which never touch a secret never map
// libsecret, GLib and GIO. Items use one schema whose two attributes, "service" and "account", are
// the whole name; the schema's own name is not matched, so items written by other tools
// (secret-tool store service ... account ...) are found too.
#include <chrono>
#include <memory>

#include <libsecret/secret.h>

#include "platform/keychain_module.h"

namespace platform::keychain {

namespace {

using Code = Error::Code;

// A service that is there but does not answer must not hold a caller for ever; a person
// unlocking the keyring at a prompt still has time.
constexpr std::chrono::seconds DEADLINE{20};

// Held on the heap and never destroyed, like the backend: a blocking task may still arm a
// deadline while static objects go at exit.
ArmTimer &arm_timer = *new ArmTimer;

// Handed out by pointer, so it lives in a static. The attribute entry with a null name ends the
// list, and the zero and nulls after it fill libsecret's reserved fields.
const SecretSchema *schema() {
    static const SecretSchema value = {"org.freedesktop.Secret.Generic",
                                       SECRET_SCHEMA_DONT_MATCH_NAME,
                                       {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                        {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                        {nullptr, {}}},
                                       0,
                                       nullptr,
                                       nullptr,
                                       nullptr,
                                       nullptr,
                                       nullptr,
                                       nullptr,
                                       nullptr};
    return &value;
}

// Drops one reference; the object itself lives on while someone else holds another.
template <class T> struct GObjectDeleter {
    void operator()(T *p) const {
        if (p)
            g_object_unref(p);
    }
};
template <class T> using GRef = std::unique_ptr<T, GObjectDeleter<T>>;

struct ErrorDeleter {
    void operator()(GError *e) const { g_error_free(e); }
};
using GErrorPtr = std::unique_ptr<GError, ErrorDeleter>;

struct TableDeleter {
    void operator()(GHashTable *t) const { g_hash_table_unref(t); }
};
using Attributes = std::unique_ptr<GHashTable, TableDeleter>;

struct ValueDeleter {
    void operator()(SecretValue *v) const { secret_value_unref(v); }
};
using Value = std::unique_ptr<SecretValue, ValueDeleter>;

// A search result owns both its list cells and a reference to each item, so both are released
// here.
struct ListDeleter {
    void operator()(GList *l) const { g_list_free_full(l, g_object_unref); }
};
using ItemList = std::unique_ptr<GList, ListDeleter>;

// Builds the table that libsecret matches items against. The table owns copies of its keys and
// values and frees them with g_free; the lengths are passed because a string_view need not end in
// a null byte. Without an account the table holds "service" alone and so matches the items of
// every account, while an empty account is still an attribute to match.
Attributes attributes(std::string_view service, std::optional<std::string_view> account) {
    Attributes table(g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free));
    g_hash_table_insert(table.get(), g_strdup("service"), g_strndup(service.data(), service.size()));
    if (account)
        g_hash_table_insert(table.get(), g_strdup("account"), g_strndup(account->data(), account->size()));
    return table;
}

// One call's cancellable, cancelled when the deadline passes.
class Deadline {
public:
    Deadline() : cancellable_(g_cancellable_new()) {
        GCancellable *c = cancellable_.get();
        // A second reference, owned by the timer callback. The callback runs on another thread and
        // may still be cancelling when this Deadline is destroyed, so it must not lean on the
        // reference in cancellable_.
        g_object_ref(c);
        disarm_ = arm_timer(std::chrono::duration_cast<std::chrono::milliseconds>(DEADLINE), [c] {
            g_cancellable_cancel(c);
            g_object_unref(c);
        });
    }
    // Exactly one side drops the callback's reference: the callback when disarm_ answers true,
    // this destructor when it answers false. The body runs before cancellable_ is destroyed, so
    // the pointer is still valid here.
    ~Deadline() {
        // The callback did not run and never will: drop the reference it would have dropped.
        if (disarm_ && !disarm_())
            g_object_unref(cancellable_.get());
    }
    GCancellable *get() const { return cancellable_.get(); }
    // Stays true once the timer has fired, so it can be asked after the libsecret call has
    // returned.
    bool passed() const { return g_cancellable_is_cancelled(cancellable_.get()); }

private:
    GRef<GCancellable> cancellable_;
    std::function<bool()> disarm_;
};

// Sorts errors into "nobody there" and "somebody refused". Cancellation belongs to the first group
// because the deadline causes it. Errors from other domains, libsecret's own included, count as a
// refusal.
bool unreachable(const GError *e) {
    if (e->domain == G_IO_ERROR)
        return e->code == G_IO_ERROR_CANCELLED || e->code == G_IO_ERROR_TIMED_OUT ||
               e->code == G_IO_ERROR_CLOSED || e->code == G_IO_ERROR_NOT_FOUND ||
               e->code == G_IO_ERROR_CONNECTION_REFUSED || e->code == G_IO_ERROR_FAILED;
    if (e->domain == G_DBUS_ERROR)
        return e->code == G_DBUS_ERROR_SERVICE_UNKNOWN || e->code == G_DBUS_ERROR_NAME_HAS_NO_OWNER ||
               e->code == G_DBUS_ERROR_NO_REPLY || e->code == G_DBUS_ERROR_TIMEOUT ||
               e->code == G_DBUS_ERROR_TIMED_OUT || e->code == G_DBUS_ERROR_DISCONNECTED ||
               e->code == G_DBUS_ERROR_NO_SERVER || e->code == G_DBUS_ERROR_SPAWN_SERVICE_NOT_FOUND ||
               e->code == G_DBUS_ERROR_SPAWN_EXEC_FAILED || e->code == G_DBUS_ERROR_SPAWN_CHILD_EXITED;
    return false;
}

// Takes ownership of the GError and turns it into the module's error. For example,
// G_DBUS_ERROR_SERVICE_UNKNOWN becomes unavailable, while G_DBUS_ERROR_ACCESS_DENIED becomes
// failed. A null error becomes unavailable with the text "unknown error".
Error to_error(GErrorPtr error, const Deadline &deadline) {
    // Tested first: a call cut off by the timer reports a plain cancellation, which would tell the
    // user less than this message.
    if (deadline.passed())
        return {Code::unavailable, "The Secret Service did not answer"};
    std::string text = error && error->message ? error->message : "unknown error";
    if (!error || unreachable(error.get()))
        return {Code::unavailable, "No Secret Service is available: " + text};
    return {Code::failed, "The Secret Service refused the request: " + text};
}

Result<GRef<::SecretService>> connect(const Deadline &deadline) {
    GError *raw = nullptr;
    // Opening the session here, and not at the first transfer of a secret, makes a failed
    // negotiation show up as a failure to connect, under the same deadline.
    GRef<::SecretService> svc(secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, deadline.get(), &raw));
    if (!svc) {
        Error error = to_error(GErrorPtr(raw), deadline);
        // Whatever went wrong while reaching the service, it is not there for us.
        error.code = Code::unavailable;
        return std::unexpected(std::move(error));
    }
    return svc;
}

// Yields the connected service, or returns its error from the calling operation.
#define LX_KEYCHAIN_CONNECT(deadline)                                                                        \
    ({                                                                                                       \
        auto lx_c = connect(deadline);                                                                       \
        if (!lx_c)                                                                                           \
            return std::unexpected(std::move(lx_c).error());                                                 \
        std::move(*lx_c);                                                                                    \
    })

// Each operation creates its Deadline first, connects, and then does its work, so one allowance of
// 20 seconds covers the connection and the cancellable requests after it together, not each in
// turn. The Deadline is declared before everything that uses its cancellable and is therefore
// destroyed last. The class has no fields; what an operation acquires is released by its local
// owners on every return path.
class SecretServiceBackend final : public Backend {
public:
    Result<std::string> read(std::string_view service, std::string_view account) override {
        Deadline deadline;
        auto svc = LX_KEYCHAIN_CONNECT(deadline);
        GError *raw = nullptr;
        auto attrs = attributes(service, account);
        Value value(secret_service_lookup_sync(svc.get(), schema(), attrs.get(), deadline.get(), &raw));
        // A null value can mean no match or a failure, and only the error tells them apart, so it
        // is tested before the value.
        if (raw)
            return std::unexpected(to_error(GErrorPtr(raw), deadline));
        if (!value)
            return std::unexpected(Error{Code::not_found, "The item does not exist"});
        gsize length = 0;
        const gchar *data = secret_value_get(value.get(), &length);
        // Copied by length, because the bytes belong to `value`, which is released on return, and
        // may contain null bytes.
        return std::string(data, length);
    }

    Result<void> add(std::string_view service, std::string_view account, std::string_view label,
                     std::string_view secret) override {
        Deadline deadline;
        auto svc = LX_KEYCHAIN_CONNECT(deadline);
        // Storing would overwrite an item with the same attributes, so the search comes first to
        // keep an existing item as it was. No unlocking is asked for: locked items are reported
        // too, and finding one is enough to answer duplicate.
        auto items = search(svc.get(), service, account, SECRET_SEARCH_ALL, deadline);
        if (!items)
            return std::unexpected(items.error());
        // `items` tells whether the search worked, `*items` whether it found anything: GLib's
        // empty list is a null pointer.
        if (*items)
            return std::unexpected(Error{Code::duplicate, "The item already exists"});
        GError *raw = nullptr;
        auto attrs = attributes(service, account);
        Value value(secret_value_new(secret.data(), gssize(secret.size()), "text/plain"));
        // libsecret wants a null-terminated label, which a string_view does not promise.
        std::string label_text(label);
        if (!secret_service_store_sync(svc.get(), schema(), attrs.get(), SECRET_COLLECTION_DEFAULT,
                                       label_text.c_str(), value.get(), deadline.get(), &raw))
            return std::unexpected(to_error(GErrorPtr(raw), deadline));
        return {};
    }

    Result<void> update(std::string_view service, std::string_view account,
                        std::string_view secret) override {
        Deadline deadline;
        auto svc = LX_KEYCHAIN_CONNECT(deadline);
        // Unlocking is requested here, unlike in add, because the secret of a locked item cannot
        // be replaced.
        auto items = search(svc.get(), service, account,
                            SecretSearchFlags(SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK), deadline);
        if (!items)
            return std::unexpected(items.error());
        if (!*items)
            return std::unexpected(Error{Code::not_found, "The item does not exist"});
        Value value(secret_value_new(secret.data(), gssize(secret.size()), "text/plain"));
        // More than one item can match, for instance when another tool stored an extra attribute
        // beside the same service and account, and each gets the new secret. The first failure
        // ends the loop, with the items before it already changed.
        for (GList *l = items->get(); l; l = l->next) {
            GError *raw = nullptr;
            if (!secret_item_set_secret_sync(SECRET_ITEM(l->data), value.get(), deadline.get(), &raw))
                return std::unexpected(to_error(GErrorPtr(raw), deadline));
        }
        return {};
    }

    Result<std::vector<std::string>> accounts(std::string_view service) override {
        Deadline deadline;
        auto svc = LX_KEYCHAIN_CONNECT(deadline);
        // SECRET_SEARCH_ALL matters here: without it libsecret returns at most one match, and the
        // list would stop at one account.
        auto items = search(svc.get(), service, std::nullopt, SECRET_SEARCH_ALL, deadline);
        if (!items)
            return std::unexpected(items.error());
        std::vector<std::string> names;
        for (GList *l = items->get(); l; l = l->next) {
            Attributes attrs(secret_item_get_attributes(SECRET_ITEM(l->data)));
            if (!attrs)
                continue;
            // Items that carry a service but no account are left out. The name is copied before
            // the table that owns it is released at the end of the round. Two items with the same
            // account give two entries.
            if (auto *account = static_cast<const char *>(g_hash_table_lookup(attrs.get(), "account")))
                names.emplace_back(account);
        }
        return names;
    }

    Result<void> remove(std::string_view service, std::string_view account) override {
        Deadline deadline;
        auto svc = LX_KEYCHAIN_CONNECT(deadline);
        GError *raw = nullptr;
        auto attrs = attributes(service, account);
        gboolean removed = secret_service_clear_sync(svc.get(), schema(), attrs.get(), deadline.get(), &raw);
        // As in read, a false result alone does not say whether the call failed or nothing
        // matched, so the error decides first.
        if (raw)
            return std::unexpected(to_error(GErrorPtr(raw), deadline));
        if (!removed)
            return std::unexpected(Error{Code::not_found, "The item does not exist"});
        return {};
    }

    Result<std::string> label(std::string_view service, std::string_view account) override {
        Deadline deadline;
        auto svc = LX_KEYCHAIN_CONNECT(deadline);
        auto items = search(svc.get(), service, account, SECRET_SEARCH_ALL, deadline);
        if (!items)
            return std::unexpected(items.error());
        if (!*items)
            return std::unexpected(Error{Code::not_found, "The item does not exist"});
        // Takes the first match when there are several. The text is ours to free, hence the copy
        // before g_free; an item without a label gives an empty string, not an error.
        gchar *text = secret_item_get_label(SECRET_ITEM(items->get()->data));
        std::string label = text ? text : "";
        g_free(text);
        return label;
    }

private:
    // Shared by the operations that need the items themselves. The result owns the list and is
    // null when nothing matched. The flags used here do not ask for secrets to be loaded, so a
    // search does not bring them over.
    static Result<ItemList> search(::SecretService *svc, std::string_view service,
                                   std::optional<std::string_view> account, SecretSearchFlags flags,
                                   const Deadline &deadline) {
        GError *raw = nullptr;
        auto attrs = attributes(service, account);
        GList *found = secret_service_search_sync(svc, schema(), attrs.get(), flags, deadline.get(), &raw);
        // The error is tested and not the list, since a null list is also the normal answer for no
        // match.
        if (raw)
            return std::unexpected(to_error(GErrorPtr(raw), deadline));
        return ItemList(found);
    }
};

} // namespace

} // namespace platform::keychain

// The core looks this function up by its name as text, so it needs C linkage and must stay
// exported; renaming it means changing the string in keychain.cpp too.
extern "C" __attribute__((visibility("default"))) const platform::keychain::Module *
lanternix_keychain_module() {
    static constexpr platform::keychain::Module MODULE{[](platform::keychain::ArmTimer arm) {
        // Stored before the backend is handed out, because every operation arms a deadline and
        // calling an empty std::function throws. A later call replaces the timer function but
        // returns the same backend.
        platform::keychain::arm_timer = std::move(arm);
        // Never destroyed: a blocking task (the start's sweep of orphan items) may still call it
        // while static objects go at exit.
        static auto *backend = new platform::keychain::SecretServiceBackend;
        return static_cast<platform::keychain::Backend *>(backend);
    }};
    return &MODULE;
}
