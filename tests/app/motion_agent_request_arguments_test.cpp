/*
 * Sends JSON command lines through the headless application and checks the exact error text that
 * comes back. A helper builds the arguments of a local or a cloud agent run around a raw request
 * text. One test passes malformed requests and expects the argument reader's complaint; the other
 * passes a well-formed one and expects an error from the command itself, which shows that binding
 * succeeded.
 */
#include "support/headless_harness.h"

#include <gtest/gtest.h>
#include <string>
#include <utility>

namespace {

const std::string operation = R"({"kind":"create","source":"chat"})";
// Built from `operation` during static initialization, so it has to stay below it: globals of one
// file are initialized in the order they are defined.
const std::string good_request
    = R"({"runId":"r","message":"m","provider":"openai","model":"g","operation":)" + operation + "}";
const std::string project
    = R"({"root":"/p","manifest":{"schema":"kestrovan.project.v2","name":"P",)"
      R"("createdAt":"2026-01-01T00:00:00.000Z","updatedAt":"2026-01-01T00:00:00.000Z",)"
      R"("canvas":{"width":1920,"height":1080,"background":"#000"},"fps":30,"scenes":[]},"scenes":[]})";

// The request is spliced in as raw text, so it need not be an object: "7" gives
// {"request":7,"onEvent":"$channel"} for the local run. The cloud command also gets the project.
std::string args_for(const std::string& command, const std::string& request)
{
    if (command == "run_motion_agent") return R"({"request":)" + request + R"(,"onEvent":"$channel"})";
    return R"({"request":)" + request + R"(,"project":)" + project + R"(,"onEvent":"$channel"})";
}

TEST(MotionAgentRequestArgument, ABadRequestFailsWithTheReadersTextBeforeTheCommandRuns)
{
    struct Row {
        std::string request;
        std::string reader_text;
    };
    // The array row gives the fields by position and stops after seven of the fifteen, hence
    // "invalid length 7".
    const Row rows[] = {
        {R"({"runId":"r","message":"m","provider":"openai","model":"g"})", "missing field `operation`"},
        {R"({"runId":"r","message":"m","provider":"openai","model":"g","operation":null})",
            "invalid type: null, expected internally tagged enum AgentOperation"},
        {R"({"runId":"r","message":"m","provider":"openai","model":"g","operation":)" + operation
                + R"(,"history":null})",
            "invalid type: null, expected a sequence"},
        {R"(["r",null,"m",null,[],"openai","g"])",
            "invalid length 7, expected struct MotionAgentRequest with 15 elements"},
        {"7", "invalid type: integer `7`, expected struct MotionAgentRequest"},
        {R"({"runId":"r","message":"m","provider":"openai","model":"g","operation":)" + operation
                + R"(,"visualEdit":{"kind":"pixiCanvas"}})",
            "missing field `selectionScope`"},
    };
    test_support::HeadlessHarness harness;
    for (const std::string command : {"run_motion_agent", "cloud_run_managed_agent"}) {
        for (const Row& row : rows) {
            SCOPED_TRACE(command + " " + row.request);
            const json::Value reply = harness.reply_line(command, args_for(command, row.request));
            const json::Value* error = reply.find("error");
            // Ends the whole test when there is no error, because the next check dereferences the
            // pointer.
            ASSERT_NE(error, nullptr) << json::to_compact(reply);
            EXPECT_EQ(error->as_string(),
                "invalid args `request` for command `" + command + "`: " + row.reader_text);
        }
    }
}

TEST(MotionAgentRequestArgument, AGoodRequestBindsAndTheCommandGoesOnToItsOwnFirstStep)
{
    // The local run asks for a provider that is not the active one; the cloud run, having nothing to
    // stage, needs a session.
    const std::pair<std::string, std::string> rows[] = {
        {"run_motion_agent", "The selected AI provider changed. Refresh the model picker and try again."},
        {"cloud_run_managed_agent", "Sign in to Kestrovan Cloud first."},
    };
    // Nothing here activates a provider or signs in, and both expected texts depend on that.
    test_support::HeadlessHarness harness;
    for (const auto& [command, text] : rows) {
        const json::Value reply = harness.reply_line(command, args_for(command, good_request));
        const json::Value* error = reply.find("error");
        ASSERT_NE(error, nullptr) << json::to_compact(reply);
        EXPECT_EQ(error->as_string(), text);
    }
}

} // namespace
