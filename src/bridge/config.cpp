/*
 * Supplies the values fixed at build time and works out the user's folders from the environment at
 * run time. The two meet in the identifier, which from_environment appends to each base folder.
 */
#include "bridge/config.h"

#include <cstdlib>

namespace bridge {

const AppConfig& AppConfig::build()
{
    // Built on the first call and then shared, so the returned reference stays valid for later
    // callers.
    static const AppConfig config {
        .product_name = "Kestrovan",
        .version = KESTROVAN_VERSION,
        .identifier = "com.kestrovan.studio",
        .description = "AI-native motion graphics editor",
        .cloud_api_base = KESTROVAN_CLOUD_API_BASE,
        .cloud_web_base = KESTROVAN_CLOUD_WEB_BASE,
        .telemetry_base = KESTROVAN_TELEMETRY_BASE,
        .ai_provider_origins
        = {KESTROVAN_OPENROUTER_ORIGIN, KESTROVAN_OPENAI_ORIGIN, KESTROVAN_ANTHROPIC_ORIGIN,
            KESTROVAN_GEMINI_ORIGIN, KESTROVAN_OLLAMA_ORIGIN, KESTROVAN_OPENAI_COMPATIBLE_ORIGIN},
    };
    return config;
}

namespace {

// An XDG base folder: the variable when it holds an absolute path (the XDG rules ignore relative
// ones), else the fallback under $HOME.
Result<std::filesystem::path> xdg_folder(const char* variable, const char* home_fallback)
{
    // An unset, empty or relative value falls through to HOME. With HOME=/home/u,
    // XDG_CONFIG_HOME=conf gives /home/u/.config, while /srv/conf is taken as it is.
    if (const char* value = std::getenv(variable); value && value[0] == '/')
        return std::filesystem::path(value);
    const char* home = std::getenv("HOME");
    if (!home || home[0] != '/')
        return fail(std::string("Could not resolve the ") + variable
            + " folder: HOME is not set to an absolute path.");
    return std::filesystem::path(home) / home_fallback;
}

} // namespace

Result<AppFolders> AppFolders::from_environment(const AppConfig& config)
{
    // HOME matters only for a variable that is not usable, and the first folder that cannot be
    // resolved ends the whole call.
    auto config_base = TRY(xdg_folder("XDG_CONFIG_HOME", ".config"));
    auto data_base = TRY(xdg_folder("XDG_DATA_HOME", ".local/share"));
    auto cache_base = TRY(xdg_folder("XDG_CACHE_HOME", ".cache"));
    return AppFolders {
        .config = config_base / config.identifier,
        .data = data_base / config.identifier,
        .cache = cache_base / config.identifier,
    };
}

} // namespace bridge
