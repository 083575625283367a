#include "platform/credentials/credential_store.h"

#include <algorithm>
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

// No Secret Service is there to ask: the process has no session bus, or no program on it provides
// the service and none can be started for it. Nothing can have been stored, by this process or by
// any other window of the session, so the entry is missing rather than unknown, and a session lives
// in memory only. A service that is there but refuses (locked, failing to start) is not this.
bool no_secret_service(const GError* error)
{
    if (error->domain == G_DBUS_ERROR)
        return error->code == G_DBUS_ERROR_SERVICE_UNKNOWN || error->code == G_DBUS_ERROR_NAME_HAS_NO_OWNER;
    GError* raw_bus_error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &raw_bus_error);
    ErrorPtr bus_error(raw_bus_error);
    if (bus) g_object_unref(bus);
    return bus == nullptr;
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
    GError* raw_error = nullptr;
    GList* items = secret_service_search_sync(
        nullptr, schema(), attributes, static_cast<SecretSearchFlags>(flags), nullptr, &raw_error);
    g_hash_table_unref(attributes);
    ErrorPtr error(raw_error);
    std::optional<std::vector<bool>> locked;
    if (!error) {
        locked.emplace();
        for (GList* item = items; item; item = item->next)
            locked->push_back(secret_item_get_locked(SECRET_ITEM(item->data)));
    }
    g_list_free_full(items, g_object_unref);
    return locked;
}

// A lookup or a clear that found nothing also finds nothing in a locked keyring (once its unlock
// prompt failed or was dismissed): whether a locked item is there tells the two apart.
bool has_locked_item(const std::string& service, const std::string& account)
{
    const auto locked = items_locked(service, account, false);
    return locked && std::ranges::find(*locked, true) != locked->end();
}

} // namespace

Result<std::optional<Secret>> SecretServiceStore::read(std::string_view service, std::string_view account)
{
    const std::string s(service), a(account);
    GError* raw_error = nullptr;
    ValuePtr value(secret_password_lookup_binary_sync(
        schema(), nullptr, &raw_error, "service", s.c_str(), "account", a.c_str(), nullptr));
    ErrorPtr error(raw_error);
    if (error && no_secret_service(error.get())) return std::optional<Secret>();
    if (error)
        return fail(fmt::format(
            "Could not read the credential {}: {}", entry_name(service, account), describe(error)));
    if (!value) {
        if (has_locked_item(s, a))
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
    GError* raw_error = nullptr;
    const gboolean stored = secret_password_store_binary_sync(schema(), SECRET_COLLECTION_DEFAULT,
        label.c_str(), value.get(), nullptr, &raw_error, "service", s.c_str(), "account", a.c_str(), nullptr);
    ErrorPtr error(raw_error);
    if (error || !stored)
        return fail(fmt::format("Could not store the credential {}: {}", label, describe(error)));
    return {};
}

Result<void> SecretServiceStore::remove(std::string_view service, std::string_view account)
{
    const std::string s(service), a(account);
    GError* raw_error = nullptr;
    // The result only says whether an item was deleted; an absent item is not a failure, but a
    // locked one that stays is.
    const gboolean deleted = secret_password_clear_sync(
        schema(), nullptr, &raw_error, "service", s.c_str(), "account", a.c_str(), nullptr);
    ErrorPtr error(raw_error);
    if (error && no_secret_service(error.get())) return {};
    if (error)
        return fail(fmt::format(
            "Could not delete the credential {}: {}", entry_name(service, account), describe(error)));
    if (!deleted && has_locked_item(s, a))
        return fail(
            fmt::format("Could not delete the credential {}: {}", entry_name(service, account), locked_text));
    return {};
}

bool SecretServiceStore::unlock(std::string_view service, std::string_view account)
{
    const auto locked = items_locked(std::string(service), std::string(account), true);
    return locked && std::ranges::find(*locked, true) == locked->end();
}

} // namespace credentials
