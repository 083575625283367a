#pragma once

// What every credential store must do, checked the same way against the memory store and the
// real Secret Service. `service` keeps one run's entries apart from anything else in the store.

#include "platform/credentials/credential_store.h"

#include <gtest/gtest.h>

// The stored text, "(none)" for a missing entry, or "error: …".
inline std::string stored_text(const Result<std::optional<credentials::Secret>>& read)
{
    if (!read) return "error: " + read.error();
    return *read ? std::string((*read)->view()) : "(none)";
}

inline void check_credential_store_contract(credentials::CredentialStore& store, const std::string& service)
{
    const std::string other_service = service + ".other";
    EXPECT_EQ(stored_text(store.read(service, "nobody")), "(none)");

    // A session record is a JSON text of a few kilobytes with any characters in it.
    const std::string session
        = R"({"accessToken":"eyJ)" + std::string(3000, 'a') + R"(","deviceName":"Kestrovan ✓"})";
    using credentials::Secret;
    auto written = store.write(service, "production:kestrovan", Secret(session));
    ASSERT_TRUE(written) << written.error();
    ASSERT_TRUE(store.write(service, "staging:kestrovan", Secret("second")));
    ASSERT_TRUE(store.write(other_service, "production:kestrovan", Secret("third")));

    EXPECT_EQ(stored_text(store.read(service, "production:kestrovan")), session);
    EXPECT_EQ(stored_text(store.read(service, "staging:kestrovan")), "second");
    EXPECT_EQ(stored_text(store.read(other_service, "production:kestrovan")), "third");

    ASSERT_TRUE(store.write(service, "production:kestrovan", Secret("replaced")));
    EXPECT_EQ(stored_text(store.read(service, "production:kestrovan")), "replaced");

    ASSERT_TRUE(store.remove(service, "production:kestrovan"));
    EXPECT_EQ(stored_text(store.read(service, "production:kestrovan")), "(none)");
    EXPECT_EQ(stored_text(store.read(service, "staging:kestrovan")), "second");
    auto again = store.remove(service, "production:kestrovan");
    EXPECT_TRUE(again) << again.error();

    ASSERT_TRUE(store.remove(service, "staging:kestrovan"));
    ASSERT_TRUE(store.remove(other_service, "production:kestrovan"));
}
