#include "platform/credentials/credential_store.h"

#include <fmt/format.h>
#include <libsecret/secret.h>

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

} // namespace

Result<std::optional<Secret>> SecretServiceStore::read(std::string_view service, std::string_view account)
{
    const std::string s(service), a(account);
    GError* raw_error = nullptr;
    ValuePtr value(secret_password_lookup_binary_sync(
        schema(), nullptr, &raw_error, "service", s.c_str(), "account", a.c_str(), nullptr));
    ErrorPtr error(raw_error);
    if (error)
        return fail(fmt::format(
            "Could not read the credential {}: {}", entry_name(service, account), describe(error)));
    if (!value) return std::optional<Secret>();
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
    // The result only says whether an item was there; an absent item is not a failure.
    secret_password_clear_sync(
        schema(), nullptr, &raw_error, "service", s.c_str(), "account", a.c_str(), nullptr);
    ErrorPtr error(raw_error);
    if (error)
        return fail(fmt::format(
            "Could not delete the credential {}: {}", entry_name(service, account), describe(error)));
    return {};
}

} // namespace credentials
