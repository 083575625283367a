#include "platform/credentials/credential_store.h"

#include <cstring>
#include <fmt/format.h>
#include <libsecret/secret.h>

namespace credentials {

namespace {

struct ErrorFree {
    void operator()(GError* error) const { g_error_free(error); }
};
using ErrorPtr = std::unique_ptr<GError, ErrorFree>;

// secret_password_free wipes the text before freeing it.
struct PasswordFree {
    void operator()(gchar* password) const { secret_password_free(password); }
};
using PasswordPtr = std::unique_ptr<gchar, PasswordFree>;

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
    PasswordPtr password(secret_password_lookup_nonpageable_sync(
        schema(), nullptr, &raw_error, "service", s.c_str(), "account", a.c_str(), nullptr));
    ErrorPtr error(raw_error);
    if (error)
        return fail(fmt::format(
            "Could not read the credential {}: {}", entry_name(service, account), describe(error)));
    if (!password) return std::optional<Secret>();
    return std::optional<Secret>(Secret(password.get(), std::strlen(password.get())));
}

Result<void> SecretServiceStore::write(
    std::string_view service, std::string_view account, const Secret& secret)
{
    const std::string s(service), a(account);
    const std::string label = entry_name(service, account);
    GError* raw_error = nullptr;
    const gboolean stored = secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(),
        secret.c_str(), nullptr, &raw_error, "service", s.c_str(), "account", a.c_str(), nullptr);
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
