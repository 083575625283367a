// The front end's command list (editor/src/commands.js) is written by hand beside the command
// table. These tests hold the two together: the same names in the same order, and each command
// reading exactly the argument keys the list gives it, in that order, as the real dispatcher binds
// them.

#include "app/dispatcher.h"
#include "app/export_requests.h"
#include "platform/json/writer.h"
#include "support/files.h"
#include "support/headless_harness.h"

#include <algorithm>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <map>
#include <regex>
#include <string>
#include <vector>

namespace {

struct ListedKey {
    std::string key;
    std::string kind;
};

struct ListedCommand {
    std::string name {};
    bool raw = false;
    std::vector<ListedKey> keys {};
};

std::string commands_js()
{
    return test_support::read_text(std::string(KESTROVAN_EDITOR_SOURCE) + "/commands.js");
}

// The rows of the list's TABLE: ['name', 'key key:kind ...'] or ['name', ':raw'].
std::vector<ListedCommand> listed_commands()
{
    const std::string source = commands_js();
    const auto table_start = source.find("const TABLE = [");
    const auto table_end = source.find("];", table_start);
    EXPECT_NE(table_start, std::string::npos);
    const std::string table = source.substr(table_start, table_end - table_start);
    const std::regex row(R"(\['(\w+)', '([^']*)'\])");
    std::vector<ListedCommand> commands;
    for (auto it = std::sregex_iterator(table.begin(), table.end(), row); it != std::sregex_iterator();
         ++it) {
        ListedCommand command {.name = (*it)[1]};
        const std::string signature = (*it)[2];
        command.raw = signature == ":raw";
        if (!command.raw) {
            const std::regex part(R"(([A-Za-z][A-Za-z0-9]*)(?::(\w+))?)");
            for (auto p = std::sregex_iterator(signature.begin(), signature.end(), part);
                 p != std::sregex_iterator(); ++p)
                command.keys.push_back({(*p)[1], (*p)[2].matched ? std::string((*p)[2]) : "text"});
        }
        commands.push_back(std::move(command));
    }
    return commands;
}

// A value the dispatcher binds for a key of `kind`. A record gets an empty object, which binds only
// where the command takes the record whole; otherwise the keys after it cannot be reached.
json::Value bindable_value(const std::string& kind)
{
    static const std::map<std::string, json::Value> values {
        {"text", json::Value("")},
        {"boolean", json::Value(false)},
        {"u32", json::Value(0u)},
        {"list", json::Value(json::Array {})},
        {"optional", json::Value()},
        {"channel", json::Value("$channel")},
        {"provider", json::Value("openai")},
    };
    const auto found = values.find(kind);
    return found == values.end() ? json::Value(json::Object {}) : found->second;
}

std::string missing_key_text(const std::string& command, const std::string& key)
{
    return fmt::format(
        "invalid args `{}` for command `{}`: command {} missing required key {}", key, command, command, key);
}

} // namespace

TEST(CommandList, NamesEveryCommandOfTheTableInTheTablesOrder)
{
    const auto listed = listed_commands();
    const auto table = app::command_table();
    ASSERT_EQ(listed.size(), table.size());
    for (size_t i = 0; i < table.size(); ++i)
        EXPECT_EQ(listed[i].name, table[i].name) << "row " << i;
}

TEST(CommandList, EachCommandReadsTheListedKeysInTheListedOrder)
{
    test_support::HeadlessHarness h;
    for (const ListedCommand& command : listed_commands()) {
        if (command.raw) continue;
        const auto line = [&](const json::Object& args) {
            return json::to_compact(
                json::Value(json::Object {{"id", "k"}, {"cmd", command.name}, {"args", json::Value(args)}}));
        };
        // True when an empty record given earlier did not bind, so later keys are out of reach.
        std::vector<std::string> records;
        const auto blocked = [&](const std::string& error) {
            return std::any_of(records.begin(), records.end(),
                [&](const std::string& key) { return error.starts_with("invalid args `" + key + "`"); });
        };
        json::Object args;
        bool reachable = true;
        for (const ListedKey& listed : command.keys) {
            const std::string error = h.error_of(line(args));
            if (blocked(error)) {
                reachable = false;
                break;
            }
            if (listed.kind == "optional")
                EXPECT_EQ(error.find("`" + listed.key + "`"), std::string::npos)
                    << command.name << ": " << error;
            else
                EXPECT_EQ(error, missing_key_text(command.name, listed.key)) << command.name;
            if (listed.kind == "record") records.push_back(listed.key);
            args.set(listed.key, bindable_value(listed.kind));
        }
        // With every listed key given, nothing else is asked for. (Opening a window is left out:
        // it starts the editor.)
        if (reachable && command.name != "open_new_window") {
            const auto replies = h.run(line(args));
            ASSERT_FALSE(replies.empty()) << command.name;
            EXPECT_EQ(replies.back().find("missing required key"), std::string::npos)
                << command.name << ": " << replies.back();
        }
    }
}

TEST(CommandList, GivesTheRawBodyCommandsTheHeadersTheyRead)
{
    const std::string source = commands_js();
    const std::string expected_frame = fmt::format(
        "write_export_frame: ['{}', '{}'],", app::export_session_header, app::frame_index_header);
    const std::string expected_encoded = fmt::format("save_encoded_export: ['{}'],", app::export_name_header);
    EXPECT_NE(source.find(expected_frame), std::string::npos) << expected_frame;
    EXPECT_NE(source.find(expected_encoded), std::string::npos) << expected_encoded;
}
