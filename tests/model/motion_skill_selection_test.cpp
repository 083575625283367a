/*
 * Checks the JSON forms of four small records: a skill selection, a resolved skill, a reference
 * and a history message. Each has a table of inputs with the exact outcome per form, run through
 * the shared expect_cases helper. The selection and the reference also have writing tests, because
 * they leave keys out when there is nothing to say. Read together, the tables show which members
 * may be absent, which may be null and how short an array may be.
 */
#include "model/motion_skill_selection.h"
#include "platform/json/reader.h"
#include "platform/json/writer.h"
#include "read_forms.h"

#include <gtest/gtest.h>

namespace {

using model::AgentHistoryMessage;
using model::MotionAgentReference;
using model::MotionSkillSelection;
using model::ResolvedMotionSkill;
using model_test::Case;
using model_test::Form;

// Only mode is required, so an array may stop after it, while an empty one fails with length 0.
// The skill ids accept null, but constraintSkillIds does not: it may be absent, yet a null is a
// type error. The mode is matched by exact case and may also be given as a map from its name to
// null. With six values the text form stops at the extra one, column 27, while the other two forms
// report the whole length.
const Case selection_cases[] = {
    {"mode alone", R"({"mode":"auto"})", "ok", "ok"},
    {"every key",
        R"({"mode":"manual","domainSkillId":"d","styleSkillId":null,"formatSkillId":"f","constraintSkillIds":["a"]})",
        "ok", "ok"},
    {"no mode", R"({"domainSkillId":"d"})", "missing field `mode` at line 1 column 21",
        "missing field `mode`"},
    {"a capital M", R"({"mode":"Manual"})",
        "unknown variant `Manual`, expected `auto` or `manual` at line 1 column 16",
        "unknown variant `Manual`, expected `auto` or `manual`"},
    {"the mode as a map to null", R"({"mode":{"manual":null}})", "ok", "ok"},
    {"null constraints", R"({"mode":"auto","constraintSkillIds":null})",
        "invalid type: null, expected a sequence at line 1 column 40",
        "invalid type: null, expected a sequence"},
    {"the array form cut after the mode", R"(["auto"])", "ok", "ok"},
    {"an empty array", "[]",
        "invalid length 0, expected struct MotionSkillSelection with 5 elements at line 1 column 2",
        "invalid length 0, expected struct MotionSkillSelection with 5 elements"},
    {"six values", R"(["auto",null,null,null,[],1])", "trailing characters at line 1 column 27",
        "invalid length 6, expected fewer elements in array",
        "invalid length 6, expected 5 elements in sequence"},
};

TEST(MotionSkillSelection, EachCaseReadsAsTheRulesSayInEveryForm)
{
    model_test::expect_cases<MotionSkillSelection>(selection_cases);
}

TEST(MotionSkillSelection, AManualSelectionWithNoConstraintsIsWrittenAsItsModeAlone)
{
    // The empty list, the null style and the unknown extra key all vanish on writing, which leaves
    // the mode as the only key.
    auto selection = model_test::must_read<MotionSkillSelection>(
        R"({"constraintSkillIds":[],"mode":"manual","styleSkillId":null,"extra":1})");
    EXPECT_EQ(json::to_compact(selection.to_json()), R"({"mode":"manual"})");
    // The array fills the fields in the order mode, domain, style, format, constraints, the same
    // order in which the keys are written below.
    auto full
        = model_test::must_read<MotionSkillSelection>(R"(["manual","d","s","f",["c1","c2"]])", Form::Value);
    EXPECT_EQ(json::to_compact(full.to_json()),
        R"({"mode":"manual","domainSkillId":"d","styleSkillId":"s","formatSkillId":"f","constraintSkillIds":["c1","c2"]})");
    // Written text must read back to an equal record, so leaving keys out may not lose
    // information.
    EXPECT_EQ(model_test::must_read<MotionSkillSelection>(json::to_compact(full.to_json())), full);
}

// All six texts are required, so an array of five fails with length 5. The numeric version is
// reported although five other keys are missing too: a wrong type ends the read where it is met,
// at column 12, while missing keys are looked for only at the closing brace.
const Case resolved_cases[] = {
    {"six texts",
        R"({"id":"i","name":"n","category":"c","version":"2.0.0","source":"auto","contentFingerprint":"f"})",
        "ok", "ok"},
    {"no fingerprint", R"({"id":"i","name":"n","category":"c","version":"2.0.0","source":"auto"})",
        "missing field `contentFingerprint` at line 1 column 70", "missing field `contentFingerprint`"},
    {"a numeric version", R"({"version":2})",
        "invalid type: integer `2`, expected a string at line 1 column 12",
        "invalid type: integer `2`, expected a string"},
    {"the array form", R"(["i","n","c","2.0.0","auto","f"])", "ok", "ok"},
    {"the array form short", R"(["i","n","c","2.0.0","auto"])",
        "invalid length 5, expected struct ResolvedMotionSkill with 6 elements at line 1 column 28",
        "invalid length 5, expected struct ResolvedMotionSkill with 6 elements"},
};

TEST(ResolvedMotionSkill, EachCaseReadsAsTheRulesSayInEveryForm)
{
    model_test::expect_cases<ResolvedMotionSkill>(resolved_cases);
}

// sizeBytes takes the whole unsigned 64-bit range, and 18446744073709551615 is its upper end. An
// integer outside the range, such as -1, is an invalid value, whereas a number with a fraction or
// an exponent is an invalid type, so 3e1 is refused as 30.0 although it is whole. Dimensions come
// last and are optional: five values suffice, but the message for four still names the full count
// of 6.
const Case reference_cases[] = {
    {"five keys", R"({"path":"p","name":"n","type":"image","mimeType":"image/png","sizeBytes":0})", "ok",
        "ok"},
    {"size 2^64-1", R"({"path":"p","name":"n","type":"x","mimeType":"m","sizeBytes":18446744073709551615})",
        "ok", "ok"},
    {"size -1", R"({"sizeBytes":-1})", "invalid value: integer `-1`, expected u64 at line 1 column 15",
        "invalid value: integer `-1`, expected u64"},
    {"size 1.5", R"({"sizeBytes":1.5})",
        "invalid type: floating point `1.5`, expected u64 at line 1 column 16",
        "invalid type: floating point `1.5`, expected u64"},
    {"size 3e1", R"({"sizeBytes":3e1})",
        "invalid type: floating point `30.0`, expected u64 at line 1 column 16",
        "invalid type: floating point `30.0`, expected u64"},
    {"no size", R"({"path":"p","name":"n","type":"x","mimeType":"m"})",
        "missing field `sizeBytes` at line 1 column 49", "missing field `sizeBytes`"},
    {"five values", R"(["p","n","image","image/png",1])", "ok", "ok"},
    {"six values", R"(["p","n","image","image/png",1,{"width":2,"height":3}])", "ok", "ok"},
    {"four values", R"(["p","n","image","image/png"])",
        "invalid length 4, expected struct MotionAgentReference with 6 elements at line 1 column 29",
        "invalid length 4, expected struct MotionAgentReference with 6 elements"},
};

TEST(MotionAgentReference, EachCaseReadsAsTheRulesSayInEveryForm)
{
    model_test::expect_cases<MotionAgentReference>(reference_cases);
}

TEST(MotionAgentReference, DimensionsAreWrittenOnlyWhenKnown)
{
    auto without = model_test::must_read<MotionAgentReference>(R"(["p","n","image","image/png",7])");
    EXPECT_EQ(json::to_compact(without.to_json()),
        R"({"path":"p","name":"n","type":"image","mimeType":"image/png","sizeBytes":7})");
    // The keys arrive in reverse order with an unknown x among them. The output below has the
    // fixed key order and no x, so neither input order nor unknown keys are kept.
    auto with = model_test::must_read<MotionAgentReference>(
        R"({"dimensions":{"width":2,"height":3},"sizeBytes":7,"mimeType":"image/png","type":"image","name":"n","path":"p","x":0})");
    EXPECT_EQ(json::to_compact(with.to_json()),
        R"({"path":"p","name":"n","type":"image","mimeType":"image/png","sizeBytes":7,"dimensions":{"width":2,"height":3}})");
}

// The key order is free and the unknown key at is skipped. A second role is an error in text at
// column 21, the end of the repeated key; a parsed value has already dropped the first one and
// reads without error.
const Case history_cases[] = {
    {"role and content", R"({"content":"c","role":"user","at":1})", "ok", "ok"},
    {"no content", R"({"role":"user"})", "missing field `content` at line 1 column 15",
        "missing field `content`"},
    {"a repeated role", R"({"role":"user","role":"assistant","content":""})",
        "duplicate field `role` at line 1 column 21", "ok", "duplicate field `role`"},
    {"the array form", R"(["user","c"])", "ok", "ok"},
    {"one value", R"(["user"])",
        "invalid length 1, expected struct AgentHistoryMessage with 2 elements at line 1 column 8",
        "invalid length 1, expected struct AgentHistoryMessage with 2 elements"},
};

TEST(AgentHistoryMessage, EachCaseReadsAsTheRulesSayInEveryForm)
{
    model_test::expect_cases<AgentHistoryMessage>(history_cases);
}

} // namespace
