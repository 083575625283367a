/*
 * Turns the device session into JSON text and back, and copies or wipes its tokens. Reading is
 * driven by the record tables, while the session is written by hand into one string reserved in
 * advance, which is then moved into a self-erasing one. The two sides must agree on the keys: one
 * that only the writer knows is skipped on reading, and one that only the table requires makes
 * every text written without it unreadable.
 */
#include "cloud/account/cloud_session.h"

#include "platform/json/record.h"
#include "platform/json/secret_reader.h"
#include "platform/json/writer.h"

namespace cloud {

namespace {

using User = CloudUser;
const auto user_fields = json::record<User>("CloudUser", json::required("id", &User::id),
    json::optional("name", &User::name).null_when_absent(),
    json::optional("email", &User::email).null_when_absent(),
    json::optional("image", &User::image).null_when_absent());

using Session = CloudSession;
const auto session_fields
    = json::record<Session>("CloudSession", json::required("sessionId", &Session::session_id),
        json::required("accessToken", &Session::access_token, json::SecretText {}),
        json::required("refreshToken", &Session::refresh_token, json::SecretText {}),
        json::required("expiresAt", &Session::expires_at),
        json::required("refreshExpiresAt", &Session::refresh_expires_at),
        json::required("scopes", &Session::scopes), json::required("user", &Session::user),
        json::required("deviceName", &Session::device_name),
        json::required("credentialPersisted", &Session::credential_persisted));

using Refresh = RefreshResponse;
const auto refresh_fields = json::record<Refresh>("RefreshResponse",
    json::required("accessToken", &Refresh::access_token, json::SecretText {}),
    json::required("refreshToken", &Refresh::refresh_token, json::SecretText {}),
    json::required("expiresAt", &Refresh::expires_at),
    json::required("refreshExpiresAt", &Refresh::refresh_expires_at));

// Room for the stored text with every character escaped, so the buffer never moves while the
// tokens are written into it and no stale copy is left in freed memory.
size_t stored_text_capacity(const CloudSession& s)
{
    size_t texts = s.session_id.size() + s.access_token.size() + s.refresh_token.size() + s.device_name.size()
        + s.user.id.size();
    for (const auto* field : {&s.user.name, &s.user.email, &s.user.image})
        texts += field->has_value() ? (*field)->size() : 0;
    size_t scopes = 0;
    for (const auto& scope : s.scopes)
        scopes += 6 * scope.size() + 3;
    return 6 * texts + scopes + 512;
}

} // namespace

JSON_DEFINE_RECORD(CloudUser, user_fields)
JSON_DEFINE_READ(RefreshResponse, refresh_fields)

CloudSession CloudSession::deep_copy() const
{
    // Copied member by member because the tokens need duplicate(). A field added to the struct but
    // forgotten here would keep its default value in the copy.
    CloudSession copy;
    copy.session_id = session_id;
    copy.access_token = access_token.duplicate();
    copy.refresh_token = refresh_token.duplicate();
    copy.expires_at = expires_at;
    copy.refresh_expires_at = refresh_expires_at;
    copy.scopes = scopes;
    copy.user = user;
    copy.device_name = device_name;
    copy.credential_persisted = credential_persisted;
    return copy;
}

void CloudSession::erase_tokens()
{
    access_token.clear();
    refresh_token.clear();
}

crypto::SecretString CloudSession::to_stored_text() const
{
    std::string out;
    out.reserve(stored_text_capacity(*this));
    out += "{\"sessionId\":";
    json::write_string(session_id, out);
    out += ",\"accessToken\":";
    json::write_string(access_token.view(), out);
    out += ",\"refreshToken\":";
    json::write_string(refresh_token.view(), out);
    out += ",\"expiresAt\":";
    out += std::to_string(expires_at);
    out += ",\"refreshExpiresAt\":";
    out += std::to_string(refresh_expires_at);
    out += ",\"scopes\":[";
    for (size_t i = 0; i < scopes.size(); ++i) {
        if (i) out += ',';
        json::write_string(scopes[i], out);
    }
    out += "],\"user\":";
    // The user may pass through an ordinary JSON value because it holds no token; the tokens must
    // not take this path.
    json::write_compact(user.to_json(), out);
    out += ",\"deviceName\":";
    json::write_string(device_name, out);
    out += ",\"credentialPersisted\":";
    out += credential_persisted ? "true" : "false";
    out += '}';
    // Moved, so that the reserved buffer itself is handed over; a copy would leave the tokens
    // behind in a plain string.
    return crypto::SecretString(std::move(out));
}

Result<CloudSession> CloudSession::from_stored_text(const crypto::SecretString& text)
{
    return json::from_text(text.view(), session_fields);
}

} // namespace cloud
