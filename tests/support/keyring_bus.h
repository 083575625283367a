#pragma once

// The throw-away keyring's collection locked and unlocked over the session bus, as a user's
// keyring locks on its own and is unlocked with the user's password. Only under
// run_with_keyring.sh, whose keyring's password is "testpw"; tests link GIO for it.

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <string>
#include <sys/types.h>
#include <thread>

namespace test_support {

// Calls `method` of `interface` on the session bus; its reply, or nothing (and a test failure).
inline GVariant* call_session_bus(const char* destination, const char* path, const char* interface,
    const char* method, GVariant* parameters)
{
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!bus) {
        ADD_FAILURE() << error->message;
        g_error_free(error);
        return nullptr;
    }
    GVariant* reply = g_dbus_connection_call_sync(bus, destination, path, interface, method, parameters,
        nullptr, G_DBUS_CALL_FLAGS_NONE, 60'000, nullptr, &error);
    g_object_unref(bus);
    if (!reply) {
        ADD_FAILURE() << method << ": " << error->message;
        g_error_free(error);
    }
    return reply;
}

inline bool call_and_drop(const char* destination, const char* path, const char* interface,
    const char* method, GVariant* parameters)
{
    GVariant* reply = call_session_bus(destination, path, interface, method, parameters);
    if (reply) g_variant_unref(reply);
    return reply != nullptr;
}

// Locks the keyring's default collection. Its unlock prompt then can never be answered: the
// services the bus starts get no display to show it on.
inline bool lock_default_keyring()
{
    GVariantBuilder env;
    g_variant_builder_init(&env, G_VARIANT_TYPE("a{ss}"));
    g_variant_builder_add(&env, "{ss}", "DISPLAY", "");
    g_variant_builder_add(&env, "{ss}", "WAYLAND_DISPLAY", "");
    if (!call_and_drop("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
            "UpdateActivationEnvironment", g_variant_new("(a{ss})", &env)))
        return false;
    const char* collections[] = {"/org/freedesktop/secrets/aliases/default", nullptr};
    return call_and_drop("org.freedesktop.secrets", "/org/freedesktop/secrets",
        "org.freedesktop.Secret.Service", "Lock", g_variant_new("(^ao)", collections));
}

// Unlocks it again with its password, without a prompt, through gnome-keyring's own interface.
inline bool unlock_default_keyring()
{
    constexpr const char* service = "org.freedesktop.secrets";
    constexpr const char* root = "/org/freedesktop/secrets";
    GVariant* alias = call_session_bus(
        service, root, "org.freedesktop.Secret.Service", "ReadAlias", g_variant_new("(s)", "default"));
    if (!alias) return false;
    const char* collection = nullptr;
    g_variant_get(alias, "(&o)", &collection);
    const std::string collection_path = collection;
    g_variant_unref(alias);
    GVariant* opened = call_session_bus(service, root, "org.freedesktop.Secret.Service", "OpenSession",
        g_variant_new("(sv)", "plain", g_variant_new_string("")));
    if (!opened) return false;
    GVariant* output = nullptr;
    const char* session = nullptr;
    g_variant_get(opened, "(v&o)", &output, &session);
    const std::string session_path = session;
    g_variant_unref(output);
    g_variant_unref(opened);
    constexpr std::string_view password = "testpw";
    GVariant* secret = g_variant_new("(o@ay@ays)", session_path.c_str(),
        g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, "", 0, 1),
        g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, password.data(), password.size(), 1), "text/plain");
    return call_and_drop(service, root, "org.gnome.keyring.InternalUnsupportedGuiltRiddenInterface",
        "UnlockWithMasterPassword", g_variant_new("(o@(oayays))", collection_path.c_str(), secret));
}

// The keyring's daemon stopped or replaced under a running test, as a crash, a stop for memory or
// a restart with --replace does under a running editor.

inline constexpr const char* secrets_name = "org.freedesktop.secrets";

// The process that owns the Secret Service's name on the bus, or 0 when none does.
inline pid_t secret_service_owner()
{
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!bus) {
        g_error_free(error);
        return 0;
    }
    GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
        "org.freedesktop.DBus", "GetConnectionUnixProcessID", g_variant_new("(s)", secrets_name), nullptr,
        G_DBUS_CALL_FLAGS_NONE, 60'000, nullptr, &error);
    g_object_unref(bus);
    if (!reply) {
        g_error_free(error);
        return 0;
    }
    guint32 pid = 0;
    g_variant_get(reply, "(u)", &pid);
    g_variant_unref(reply);
    return static_cast<pid_t>(pid);
}

// Waits until the name's owner is no longer `old` and, when `owned`, is some other process.
inline bool wait_for_owner_change(pid_t old, bool owned)
{
    const auto hang_guard = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < hang_guard) {
        const pid_t now = secret_service_owner();
        if (now != old && (now != 0) == owned) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

// A new daemon in place of whatever owns the name now, its keyring unlocked with the password.
inline bool restart_keyring_daemon()
{
    const pid_t old = secret_service_owner();
    if (std::system("printf %s testpw | gnome-keyring-daemon --replace --unlock --components=secrets "
                    ">/dev/null 2>&1")
        != 0)
        return false;
    return wait_for_owner_change(old, true) && unlock_default_keyring();
}

// The daemon ends; the bus may start another for the next caller, whose keyring stays locked
// (no display for its prompt), as it is after a crash until the user unlocks it.
inline bool stop_keyring_daemon()
{
    const pid_t old = secret_service_owner();
    if (old <= 0 || !lock_default_keyring()) return false;
    return ::kill(old, SIGTERM) == 0 && wait_for_owner_change(old, false);
}

} // namespace test_support
