#pragma once

// The signed-in device session and its account, with the JSON form that the credential store
// keeps. The two tokens are self-erasing texts, and so is every text this code makes of them: the
// stored JSON text, the refresh request's body and the refresh reply's text (every buffer of it
// that the HTTP client fills, too) are wiped when released (session_vault.cpp). Not wiped: the
// sign-in's token reply as it arrives, the Authorization header lines that the HTTP client builds
// for libcurl from an access token, libcurl's own buffers of a request and its reply, and the
// copies that libsecret and the keyring's D-Bus messages make.

#include "platform/json/read_context.h"
#include "platform/json/value.h"
#include "platform/result.h"
#include "platform/secret_string.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace cloud {

struct CloudUser {
    std::string id;
    std::optional<std::string> name;
    std::optional<std::string> email;
    std::optional<std::string> image;

    // Expecting "struct CloudUser"; other keys skipped, null or missing optional members read as
    // absent. Writes all four keys, absent ones as null.
    JSON_RECORD_MEMBERS(CloudUser);
    friend bool operator==(const CloudUser&, const CloudUser&) = default;
};

struct CloudSession {
    std::string session_id;
    crypto::SecretString access_token;
    crypto::SecretString refresh_token;
    int64_t expires_at = 0; // ms since the Unix epoch
    int64_t refresh_expires_at = 0; // ms since the Unix epoch
    std::vector<std::string> scopes;
    CloudUser user;
    std::string device_name;
    // Whether the most recent write of this session to the credential store succeeded.
    bool credential_persisted = false;

    // A copy that shares nothing with this one (the tokens are duplicated).
    CloudSession deep_copy() const;
    // Overwrites both tokens with zeros and empties them.
    void erase_tokens();

    // The stored form: one compact JSON object with the nine keys in field order, the user with
    // its four keys. Built directly in self-erasing memory so that no plain copy of a token is left.
    crypto::SecretString to_stored_text() const;
    // Reads the stored form: one object followed by nothing but whitespace, all nine keys
    // required, other keys skipped, a repeated key refused.
    static Result<CloudSession> from_stored_text(const crypto::SecretString& text);
};

// The refresh in flight for one session; callers that find the same session due wait for it
// instead of sending the same refresh token a second time (session_vault.cpp).
struct RefreshFlight;

// The cloud's reply to a refresh: all four keys required, others skipped.
struct RefreshResponse {
    crypto::SecretString access_token;
    crypto::SecretString refresh_token;
    int64_t expires_at = 0;
    int64_t refresh_expires_at = 0;

    // Expecting "struct RefreshResponse".
    JSON_READ_MEMBERS(RefreshResponse);
};

} // namespace cloud
