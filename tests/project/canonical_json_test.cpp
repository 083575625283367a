#include "platform/json/writer.h"
#include "project/canonical_json.h"

#include <gtest/gtest.h>

using json::Array;
using json::Object;
using json::Value;

namespace {

std::string canonical(const Value& value)
{
    std::string out;
    project_format::write_canonical_json(value, 0, out);
    return out;
}

std::vector<std::string> keys(const Value& value)
{
    std::vector<std::string> result;
    for (const json::Member& member : value.as_object())
        result.push_back(member.key);
    return result;
}

Value scene(const char* updated_at)
{
    return Object {
        {"schema", "kestrovan.scene.v1"},
        {"id", "intro"},
        {"createdAt", "2024-05-01T10:00:00Z"},
        {"updatedAt", updated_at},
        {"motionScene",
            Object {{"layers", Array {Object {{"id", "l1"}, {"updatedAt", updated_at}}}},
                {"meta", Object {{"updatedAt", updated_at}, {"fps", 30}}}}},
    };
}

} // namespace

TEST(WithoutUpdatedAt, RemovesTheMemberAtTheTopAndKeepsTheOthersInOrder)
{
    Value value
        = Object {{"name", "x"}, {"createdAt", "a"}, {"updatedAt", "b"}, {"fps", 30}, {"canvas", Object {}}};
    project_format::without_updated_at(value);
    EXPECT_EQ(keys(value), (std::vector<std::string> {"name", "createdAt", "fps", "canvas"}));
    EXPECT_EQ(*value.find("fps"), Value(30));
}

TEST(WithoutUpdatedAt, RemovesTheMemberInNestedObjectsAndInsideArrays)
{
    Value value = scene("2024-05-02T00:00:00Z");
    project_format::without_updated_at(value);
    EXPECT_EQ(json::to_compact(value),
        R"({"schema":"kestrovan.scene.v1","id":"intro","createdAt":"2024-05-01T10:00:00Z",)"
        R"("motionScene":{"layers":[{"id":"l1"}],"meta":{"fps":30}}})");
}

TEST(WithoutUpdatedAt, KeysThatDifferOnlyInLetterCaseStay)
{
    Value value = Object {{"UpdatedAt", 1}, {"updatedat", 2}, {"updatedAt ", 3}, {"updatedAt", 4}};
    project_format::without_updated_at(value);
    EXPECT_EQ(keys(value), (std::vector<std::string> {"UpdatedAt", "updatedat", "updatedAt "}));
}

TEST(WithoutUpdatedAt, RemovesEveryOccurrenceOfARepeatedKey)
{
    Object object;
    object.push_back("updatedAt", 1);
    object.push_back("a", 2);
    object.push_back("updatedAt", 3);
    Value value(std::move(object));
    project_format::without_updated_at(value);
    EXPECT_EQ(keys(value), (std::vector<std::string> {"a"}));
}

TEST(WithoutUpdatedAt, LeavesScalarsAndStringValuesAlone)
{
    Value text = "updatedAt";
    project_format::without_updated_at(text);
    EXPECT_EQ(text, Value("updatedAt"));
    Value list = Array {"updatedAt", 1};
    project_format::without_updated_at(list);
    EXPECT_EQ(list, (Value(Array {"updatedAt", 1})));
}

TEST(WriteCanonicalJson, FilesThatDifferOnlyInSaveTimesGiveTheSameBytes)
{
    Value saved_once = scene("2024-05-02T00:00:00Z");
    Value saved_again = scene("2024-06-30T23:59:59Z");
    EXPECT_NE(canonical(saved_once), canonical(saved_again));
    project_format::without_updated_at(saved_once);
    project_format::without_updated_at(saved_again);
    EXPECT_EQ(canonical(saved_once), canonical(saved_again));
}

TEST(WriteCanonicalJson, AppendsTheJsonCanonicalTextWithoutALineFeed)
{
    const Value value = Object {{"b", Array {Object {}, Array {}}}, {"a", 1.0}};
    std::string out = "head:";
    project_format::write_canonical_json(value, 0, out);
    std::string direct;
    json::write_canonical(value, 0, direct);
    EXPECT_EQ(out, "head:" + direct);
    EXPECT_EQ(direct, "{\n  \"a\": 1.0,\n  \"b\": [\n    {},\n    []\n  ]\n}");
}

TEST(WriteCanonicalJson, DepthIsPassedThrough)
{
    std::string out;
    project_format::write_canonical_json(Array {1}, 2, out);
    EXPECT_EQ(out, "[\n      1\n    ]");
}
