#pragma once

// The fixed description of the editor and the endpoints it talks to. Everything here is decided
// when the executable is built; the core takes an AppConfig as a parameter so tests can point the
// endpoints at loopback servers without any run-time override in the product.

#include "platform/result.h"

#include <array>
#include <filesystem>
#include <string>

namespace bridge {

struct AppConfig {
    std::string product_name;
    std::string version;
    std::string identifier;
    std::string description;
    // HTTPS origins without a trailing "/"; the core appends its own paths.
    std::string cloud_api_base;
    std::string cloud_web_base;
    std::string telemetry_base;
    // The language-model providers' origins (scheme, host, port) in provider order: the public
    // API hosts of the four hosted providers, a loopback server for Ollama and compatible servers.
    std::array<std::string, 6> ai_provider_origins;

    // The values this build was configured with.
    static const AppConfig& build();
};

// The per-user folders of the application, named by its identifier under the XDG base folders
// ($XDG_CONFIG_HOME, $XDG_DATA_HOME, $XDG_CACHE_HOME, each falling back to its folder under $HOME).
// Resolution only computes paths; nothing is created.
struct AppFolders {
    std::filesystem::path config;
    std::filesystem::path data;
    std::filesystem::path cache;

    static Result<AppFolders> from_environment(const AppConfig& config);
};

} // namespace bridge
