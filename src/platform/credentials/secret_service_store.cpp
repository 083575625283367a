#include "platform/credentials/credential_store.h"

#include <algorithm>
#include <atomic>
#include <fmt/format.h>
#include <libsecret/secret.h>
#include <optional>
#include <vector>

namespace credentials {

namespace {

struct ErrorFree {
    void operator()(GError* error) const { g_error_free(error); }
};
using ErrorPtr = std::unique_ptr<GError, ErrorFree>;

// Secret values live in non-pageable memory that libsecret wipes when the last reference goes.
struct ValueUnref {
    void operator()(SecretValue* value) const { secret_value_unref(value); }
};
using ValuePtr = std::unique_ptr<SecretValue, ValueUnref>;

const SecretSchema* schema()
{
    static const SecretSchema value = [] {
        SecretSchema s {};
        s.name = "com.kestrovan.studio.Credential";
        s.flags = SECRET_SCHEMA_NONE;
        s.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
        s.attributes[1] = {"account", SECRET_SCHEMA_ATTRIBUTE_STRING};
        return s;
    }();
    return &value;
}

std::string describe(const ErrorPtr& error)
{
    return error && error->message ? std::string(error->message) : std::string("unknown error");
}

std::string entry_name(std::string_view service, std::string_view account)
{
    return fmt::format("{} ({})", service, account);
}

constexpr std::string_view locked_text = "the keyring that holds it is locked";

// Whether this process has reached a session bus. Where there was none from the start, no Secret
// Service can have answered it, and the store is absent (see the header); once one was reached, a
// service that does not answer is one that went away (a daemon that crashed, was stopped or was
// replaced), whose keyring may still hold every entry.
enum class BusSeen { NotYet, Reached, NoneAtStart };
std::atomic<BusSeen> bus_seen {BusSeen::NotYet};

bool session_bus_reachable()
{
    GError* raw_error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &raw_error);
    ErrorPtr error(raw_error);
    if (!bus) return false;
    g_object_unref(bus);
    bus_seen.store(BusSeen::Reached);
    return true;
}

// A failure of the connection rather than an answer of the service: its name has no owner (the
// daemon ended), or the connection names a daemon or an object that is no longer there (libsecret
// keeps the daemon it first reached, and the session it opened there, for the process's life).
bool connection_gone(const GError* error)
{
    if (error->domain == G_DBUS_ERROR) {
        switch (error->code) {
        case G_DBUS_ERROR_SERVICE_UNKNOWN:
        case G_DBUS_ERROR_NAME_HAS_NO_OWNER:
        case G_DBUS_ERROR_NO_REPLY:
        case G_DBUS_ERROR_DISCONNECTED:
        case G_DBUS_ERROR_UNKNOWN_OBJECT:
        case G_DBUS_ERROR_UNKNOWN_METHOD:
            return true;
        default:
            return false;
        }
    }
    return error->domain == G_IO_ERROR && error->code == G_IO_ERROR_CLOSED;
}

// Runs `call` (which fills its GError) and, when it failed because its connection names a service
// that went away, once more on a fresh connection: a restarted daemon answers under the same name.
template<class Call>
auto call_with_fresh_retry(Call call, ErrorPtr& error)
{
    GError* raw_error = nullptr;
    auto result = call(&raw_error);
    error.reset(raw_error);
    if (error && connection_gone(error.get())) {
        secret_service_disconnect();
        raw_error = nullptr;
        result = call(&raw_error);
        error.reset(raw_error);
    }
    if (!error) bus_seen.store(BusSeen::Reached);
    return result;
}

// The text of a failed call. A service that cannot be reached says nothing of the entry: it may
// be there, and `may_remain` says so for a change that did not happen.
std::string failure_text(std::string_view action, std::string_view service, std::string_view account,
    const ErrorPtr& error, bool may_remain)
{
    const bool unreachable = !error || connection_gone(error.get()) || !session_bus_reachable();
    if (!unreachable)
        return fmt::format(
            "Could not {} the credential {}: {}", action, entry_name(service, account), describe(error));
    return fmt::format("Could not {} the credential {}: the system keyring could not be reached{} ({})",
        action, entry_name(service, account), may_remain ? ", and it may still hold the entry" : "",
        describe(error));
}

// The entry's items, locked ones included, unlocked first when `unlock` (the service prompts);
// their secrets are not loaded. Nothing when the service cannot be asked.
std::optional<std::vector<bool>> items_locked(
    const std::string& service, const std::string& account, bool unlock)
{
    GHashTable* attributes
        = secret_attributes_build(schema(), "service", service.c_str(), "account", account.c_str(), nullptr);
    if (!attributes) return std::nullopt;
    const int flags = SECRET_SEARCH_ALL | (unlock ? SECRET_SEARCH_UNLOCK : 0);
    ErrorPtr error;
    GList* items = call_with_fresh_retry(
        [&](GError** raw_error) {
            return secret_service_search_sync(
                nullptr, schema(), attributes, static_cast<SecretSearchFlags>(flags), nullptr, raw_error);
        },
        error);
    g_hash_table_unref(attributes);
    std::optional<std::vector<bool>> locked;
    if (!error) {
        locked.emplace();
        for (GList* item = items; item; item = item->next)
            locked->push_back(secret_item_get_locked(SECRET_ITEM(item->data)));
    }
    g_list_free_full(items, g_object_unref);
    return locked;
}

// The default collection's lock, where new entries go: nothing when it cannot be asked, false
// when there is none.
std::optional<bool> default_collection_locked()
{
    GError* raw_error = nullptr;
    SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &raw_error);
    ErrorPtr error(raw_error);
    if (!service) return std::nullopt;
    SecretCollection* collection = secret_collection_for_alias_sync(
        service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &raw_error);
    error.reset(raw_error);
    g_object_unref(service);
    if (error) return std::nullopt;
    if (!collection) return false;
    const bool locked = secret_collection_get_locked(collection);
    g_object_unref(collection);
    return locked;
}

// A lookup or a clear that found nothing also finds nothing in a locked keyring (once its unlock
// prompt failed or was dismissed): a locked item of the entry, or a locked default collection
// (whose items a daemon started anew, after a crash, does not show before it is unlocked), tells
// the two apart. Nothing when the service could not be asked, which leaves it unknown too.
std::optional<bool> has_locked_item(const std::string& service, const std::string& account)
{
    const auto locked = items_locked(service, account, false);
    if (!locked) return std::nullopt;
    if (std::ranges::find(*locked, true) != locked->end()) return true;
    return default_collection_locked();
}

constexpr std::string_view vanished_text
    = "the system keyring stopped answering, and it may still hold the entry";

} // namespace

Result<std::optional<Secret>> SecretServiceStore::read(std::string_view service, std::string_view account)
{
    const std::string s(service), a(account);
    ErrorPtr error;
    ValuePtr value(call_with_fresh_retry(
        [&](GError** raw_error) {
            return secret_password_lookup_binary_sync(
                schema(), nullptr, raw_error, "service", s.c_str(), "account", a.c_str(), nullptr);
        },
        error));
    if (error) return fail(failure_text("read", service, account, error, false));
    if (!value) {
        const auto locked = has_locked_item(s, a);
        if (!locked)
            return fail(fmt::format(
                "Could not read the credential {}: {}", entry_name(service, account), vanished_text));
        if (*locked)
            return fail(fmt::format(
                "Could not read the credential {}: {}", entry_name(service, account), locked_text));
        return std::optional<Secret>();
    }
    gsize length = 0;
    const gchar* bytes = secret_value_get(value.get(), &length);
    return std::optional<Secret>(Secret(std::string_view(bytes, length)));
}

Result<void> SecretServiceStore::write(
    std::string_view service, std::string_view account, const Secret& secret)
{
    const std::string s(service), a(account);
    const std::string label = entry_name(service, account);
    // Stored as text: other Secret Service clients (secret-tool, Seahorse) show it as a password.
    ValuePtr value(secret_value_new(secret.view().data(), static_cast<gssize>(secret.size()), "text/plain"));
    ErrorPtr error;
    const gboolean stored = call_with_fresh_retry(
        [&](GError** raw_error) {
            return secret_password_store_binary_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(),
                value.get(), nullptr, raw_error, "service", s.c_str(), "account", a.c_str(), nullptr);
        },
        error);
    if (error) return fail(failure_text("store", service, account, error, false));
    if (!stored) return fail(fmt::format("Could not store the credential {}: {}", label, describe(error)));
    return {};
}

Result<void> SecretServiceStore::remove(std::string_view service, std::string_view account)
{
    const std::string s(service), a(account);
    ErrorPtr error;
    // The result only says whether an item was deleted; an absent item is not a failure, but a
    // locked one that stays is.
    const gboolean deleted = call_with_fresh_retry(
        [&](GError** raw_error) {
            return secret_password_clear_sync(
                schema(), nullptr, raw_error, "service", s.c_str(), "account", a.c_str(), nullptr);
        },
        error);
    if (error) return fail(failure_text("delete", service, account, error, true));
    if (deleted) return {};
    const auto locked = has_locked_item(s, a);
    if (!locked)
        return fail(fmt::format(
            "Could not delete the credential {}: {}", entry_name(service, account), vanished_text));
    if (*locked)
        return fail(
            fmt::format("Could not delete the credential {}: {}", entry_name(service, account), locked_text));
    return {};
}

bool SecretServiceStore::unlock(std::string_view service, std::string_view account)
{
    const auto locked = items_locked(std::string(service), std::string(account), true);
    return locked && std::ranges::find(*locked, true) == locked->end();
}

bool SecretServiceStore::absent()
{
    if (bus_seen.load() == BusSeen::NotYet && !session_bus_reachable()) {
        BusSeen expected = BusSeen::NotYet;
        bus_seen.compare_exchange_strong(expected, BusSeen::NoneAtStart);
    }
    return bus_seen.load() == BusSeen::NoneAtStart;
}

} // namespace credentials
