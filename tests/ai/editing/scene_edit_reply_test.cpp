/*
 * Checks how a model's reply to a scene edit becomes candidate source. Replies pass through one
 * helper that flattens the result to a string, so patched code, whole sources and failures are
 * compared alike. A reply in a patch form is applied to the saved code or fails the edit, while
 * other text is taken as a new source. A last case shows that an oversized patch still counts as a
 * patch.
 */
#include "ai/editing/scene_edit_reply.h"

#include <gtest/gtest.h>
#include <string>

namespace {

// The texts that the working patches quote, such as 'Hello' and 28, occur once here, so each names
// a single place.
const std::string saved = "const sceneDurationFrames = 90;\nconst title = 'Hello';\nconst size = 28;\n"
                          "export function drawPixiFrame() {}\n";

// Success returns the source itself; failure gets the prefix by which the table loop picks its
// comparison.
std::string candidate(std::string_view reply)
{
    auto out = ai::scene_edit_reply_candidate(reply, saved, 120, "Intro");
    return out ? *out : "error: " + out.error();
}

TEST(SceneEditReply, APatchIsAppliedToTheSavedCodeAndAnythingElseIsReadAsSource)
{
    // The saved code says 90 frames and the call passes 120. Patched rows keep 90 and the export
    // keyword, while the full source comes out with 120 and without export, which tells the two
    // paths apart.
    const struct {
        const char* name;
        std::string reply;
        std::string expected;
    } cases[] = {
        {"replace_span applied once",
            R"({"mode":"replace_span","oldText":"const title = 'Hello';","newText":"const title = 'Hi';"})",
            "const sceneDurationFrames = 90;\nconst title = 'Hi';\nconst size = 28;\n"
            "export function drawPixiFrame() {}\n"},
        {"replace_spans applied together in a fence",
            "```json\n{\"mode\":\"replace_spans\",\"replacements\":[{\"oldText\":\"'Hello'\",\"newText\":\"'"
            "Hey'\"},"
            "{\"oldText\":\"28\",\"newText\":\"32\"}]}\n```",
            "const sceneDurationFrames = 90;\nconst title = 'Hey';\nconst size = 32;\n"
            "export function drawPixiFrame() {}\n"},
        {"unified_diff applied without targets",
            R"({"mode":"unified_diff","diff":"@@ -3 +3 @@\n-const size = 28;\n+const size = 40;\n"})",
            "const sceneDurationFrames = 90;\nconst title = 'Hello';\nconst size = 40;\n"
            "export function drawPixiFrame() {}\n"},
        {"fenced full source gets the scene's duration",
            "Here you go:\n```javascript\nconst sceneDurationFrames = 30;\nexport function drawPixiFrame() "
            "{}\n```",
            "const sceneDurationFrames = 120;\nfunction drawPixiFrame() {}"},
        {"prose is read as source for validation to refuse", "I cannot do that.",
            "const sceneDurationFrames = 120;\nI cannot do that."},
        {"a replace_span that matches nothing fails the edit",
            R"({"mode":"replace_span","oldText":"const missing = 1;","newText":"x"})",
            "error: Intro edit patch could not be applied: repair_patch_"},
        {"a target mode fails the edit",
            R"({"mode":"replace_target","targetId":"T1","newText":"fontSize: 30"})",
            "error: Intro edit patch could not be applied: repair_patch_target_not_found"},
        {"a diff that does not apply fails the edit",
            R"({"mode":"unified_diff","diff":"@@ -1 +1 @@\n-nothing like this\n+x\n"})",
            "error: Intro edit patch could not be applied: repair_patch_"},
    };
    for (const auto& c : cases) {
        const std::string got = candidate(c.reply);
        // Failures are matched by prefix, since some rows leave the detail after the error code
        // open; sources must match in full.
        if (c.expected.starts_with("error: "))
            EXPECT_TRUE(got.starts_with(c.expected)) << c.name << ": " << got;
        else
            EXPECT_EQ(got, c.expected) << c.name;
    }
}

TEST(SceneEditReply, APatchOverTheLimitsIsAPatchThatCannotBeAppliedNotASource)
{
    std::string replacements;
    for (int i = 0; i < 13; ++i)
        replacements += std::string(i ? "," : "") + R"({"oldText":"28","newText":"29"})";
    // Read as source, these 13 replacements would come back behind a duration line instead of an
    // error.
    const std::string got = candidate(R"({"mode":"replace_spans","replacements":[)" + replacements + "]}");
    EXPECT_TRUE(got.starts_with("error: Intro edit patch could not be applied: repair_patch_invalid: "))
        << got;
}

} // namespace
