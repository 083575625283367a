#pragma once

// What every credential store must do, checked the same way against the memory store and the
// real Secret Service. `service` keeps one run's entries apart from anything else in the store.

#include "platform/credentials/credential_store.h"

#include <gtest/gtest.h>

inline void check_credential_store_contract(credentials::CredentialStore& store, const std::string& service)
{
    const std::string other_service = service + ".other";
    auto missing = store.read(service, "nobody");
    ASSERT_TRUE(missing) << missing.error();
    EXPECT_FALSE(missing->has_value());

    // A session record is a JSON text of a few kilobytes with any characters in it.
    const std::string session
        = R"({"accessToken":"eyJ)" + std::string(3000, 'a') + R"(","deviceName":"Kestrovan ✓"})";
    ASSERT_TRUE(store.write(service, "production:kestrovan", session));
    ASSERT_TRUE(store.write(service, "staging:kestrovan", "second"));
    ASSERT_TRUE(store.write(other_service, "production:kestrovan", "third"));

    auto read = store.read(service, "production:kestrovan");
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(read->value_or("(none)"), session);
    EXPECT_EQ(store.read(service, "staging:kestrovan")->value_or("(none)"), "second");
    EXPECT_EQ(store.read(other_service, "production:kestrovan")->value_or("(none)"), "third");

    ASSERT_TRUE(store.write(service, "production:kestrovan", "replaced"));
    EXPECT_EQ(store.read(service, "production:kestrovan")->value_or("(none)"), "replaced");

    ASSERT_TRUE(store.remove(service, "production:kestrovan"));
    EXPECT_FALSE(store.read(service, "production:kestrovan")->has_value());
    EXPECT_EQ(store.read(service, "staging:kestrovan")->value_or("(none)"), "second");
    auto again = store.remove(service, "production:kestrovan");
    EXPECT_TRUE(again) << again.error();

    ASSERT_TRUE(store.remove(service, "staging:kestrovan"));
    ASSERT_TRUE(store.remove(other_service, "production:kestrovan"));
}
