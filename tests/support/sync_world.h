#pragma once

// A signed-in application without a window, pointed at the fake cloud, with an open project in a
// temporary folder: what the status, preflight and push tests start from.

#include "project/active.h"
#include "support/cloud_world.h"
#include "support/files.h"
#include "support/open_project.h"
#include "support/sample_project.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace test_support {

inline constexpr std::string_view push_operation_id = "7d444840-9dc0-11d1-b245-5ffdce74fad2";

class SyncWorld : public CloudWorld {
public:
    // A project with `scenes` (ids) and `assets` (file names and contents, imported into the
    // project). `portable` false leaves the project without a workspace id.
    explicit SyncWorld(std::vector<std::string> scenes = {"intro"},
        std::vector<std::pair<std::string, std::string>> assets = {}, bool portable = true)
    {
        std::filesystem::create_directories(root());
        std::vector<SampleScene> made;
        for (const auto& id : scenes)
            made.push_back(sample_scene(id));
        write_sample_project(root(), made, portable);
        NoAssetScope scope;
        auto opened = project::activate_project(scope, state().project_root, root());
        EXPECT_TRUE(opened) << opened.error();
        if (!assets.empty()) import(assets);
        store(cloud_session(cloud_times::far, cloud_times::far));
    }

    // Signed out everywhere: the stored entry and the session held in memory.
    void sign_out()
    {
        harness.credential_store().remove(cloud::vault_service, cloud::vault_account);
        restart();
    }

    std::filesystem::path root() const { return harness.home() / "project"; }
    FakeSyncCloud& sync() { return cloud.sync; }

    void import(const std::vector<std::pair<std::string, std::string>>& assets)
    {
        json::Array paths;
        for (const auto& [name, bytes] : assets) {
            const auto picked = harness.home() / "picked" / name;
            std::filesystem::create_directories(picked.parent_path());
            write_text(picked, bytes);
            paths.push_back(picked.string());
        }
        auto reply = harness.call("import_assets", json::Object {{"sourcePaths", std::move(paths)}});
        ASSERT_TRUE(reply) << reply.error();
    }

    // The reply (or error) of a command without arguments.
    Result<json::Value> command(std::string_view name, json::Object args = {})
    {
        return harness.call(name, std::move(args));
    }
    std::string preflight_hash()
    {
        auto reply = command("cloud_project_preflight");
        EXPECT_TRUE(reply) << reply.error();
        return reply ? reply->find("snapshotHash")->as_string() : std::string();
    }

    struct Push {
        Result<json::Value> reply = json::Value();
        std::vector<json::Value> progress;
        std::vector<std::string> lines;
        // The phases in order, each run of one phase shown once.
        std::vector<std::string> phases() const
        {
            std::vector<std::string> out;
            for (const auto& record : progress) {
                const std::string phase = record.find("phase")->as_string();
                if (out.empty() || out.back() != phase) out.push_back(phase);
            }
            return out;
        }
    };
    static std::string push_line(std::string_view hash, std::string_view id = push_operation_id)
    {
        return json::to_compact(json::Object {{"id", "push"}, {"cmd", "cloud_push_project"},
            {"args",
                json::Object {{"operationId", std::string(id)}, {"expectedSnapshotHash", std::string(hash)},
                    {"onProgress", "$channel"}}}});
    }
    static Push read_push(const std::vector<std::string>& lines)
    {
        Push push;
        push.lines = lines;
        for (const auto& line : lines) {
            auto value = json::parse(line).value();
            if (value.find("id")->as_string() != "push") continue;
            if (value.find("channel")) {
                push.progress.push_back(*value.find("message"));
            } else if (const json::Value* error = value.find("error")) {
                push.reply = fail(error->as_string());
            } else {
                push.reply = *value.find("reply");
            }
        }
        return push;
    }
    Push push(std::string_view hash, std::string_view id = push_operation_id)
    {
        return read_push(harness.run(push_line(hash, id)));
    }
    // Preflight, then push what it approved.
    Push push_now() { return push(preflight_hash()); }

    std::optional<std::string> sidecar_text()
    {
        const auto path = root() / ".kestrovan" / "sync.json";
        if (!std::filesystem::exists(path)) return std::nullopt;
        return read_text(path);
    }
    std::string workspace_id()
    {
        return json::parse(read_text(root() / "project.json")).value().find("workspaceId")->as_string();
    }
};

// Waits until a progress record among the lines printed after the first `from` counts at least
// `bytes` received (hang guard: 60 s): a transfer whose server then holds its body has read all
// there was and waits for more.
inline bool wait_for_completed_bytes(HeadlessHarness& harness, size_t from, uint64_t bytes)
{
    auto counted = [&] {
        const auto lines = harness.lines();
        for (size_t i = from; i < lines.size(); ++i) {
            const std::string& line = lines[i];
            auto value = json::parse(line);
            const json::Value* message = value && value->is_object() ? value->find("message") : nullptr;
            const json::Value* completed
                = message && message->is_object() ? message->find("completedBytes") : nullptr;
            if (completed && completed->is_unsigned() && completed->as_unsigned() >= bytes) return true;
        }
        return false;
    };
    const std::atomic<bool> never {false};
    for (size_t seen = harness.lines().size(); !counted(); seen = harness.lines().size())
        if (!harness.wait_for_lines(seen, never, std::chrono::seconds(60))) return false;
    return true;
}

} // namespace test_support
