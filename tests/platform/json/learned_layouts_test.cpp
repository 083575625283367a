// A layout learned from one text takes a later text only where reading it member by member would
// take it the same way: same keys and literals, strings and counts changed in their slots.

#include "platform/json/learned_layouts.h"

#include <gtest/gtest.h>
#include <optional>

namespace {

// The string views own no characters: a taken string is readable only while the text and the
// scratch buffer given to the scanner are alive, so the tests copy through reading_of or compare
// at once.
struct Fields {
    std::array<std::string_view, 1> strings {}; // "text"
    std::array<uint64_t, 1> numbers {}; // "n"
    std::string_view kind {}; // decides the reading, so it must stay literal
};

// A reader in the manner of the model streams' quick readers: "kind" must be "a" or "b", "fixed"
// must be 0, "text" and "n" are taken as values, everything else is skipped.
bool read_members(json::Scanner& scanner, Fields& fields)
{
    // Records that an accepted "kind" was met. Members may come in another order or be absent, so
    // this can only be judged once the object has been read to its end.
    bool kind = false;
    const bool read = scanner.object([&](std::string_view key) {
        if (json::Scanner::is(key, "kind")) {
            std::string_view name;
            if (!scanner.string(name) || (name != "a" && name != "b")) return false;
            // Points at a string constant instead of at `name`, so the view stays valid after the
            // text and the scratch buffer are gone.
            fields.kind = name == "a" ? "a" : "b";
            // The assignment is also the answer: it notes the member and tells the scanner to go
            // on.
            return kind = true;
        }
        if (json::Scanner::is(key, "fixed")) {
            uint64_t fixed = 1;
            // The number is tested but not stored in `fields`, so nothing taken would reveal a
            // change here. A layout therefore has to hold this 0 as a literal.
            return scanner.unsigned_integer(fixed) && fixed == 0;
        }
        if (json::Scanner::is(key, "text")) return scanner.string(fields.strings[0]);
        if (json::Scanner::is(key, "n")) return scanner.unsigned_integer(fields.numbers[0]);
        // The result of the skip is passed on, so a value the scanner can't skip ends the whole
        // reading.
        return scanner.skip();
    });
    // The order matters: finish() is asked only after the object was read and its "kind" accepted.
    return read && kind && scanner.finish();
}

// Owns copies of what was taken, so a reading can still be compared after the scratch buffer has
// been used for another one.
struct Reading {
    bool taken = false;
    std::string text;
    uint64_t n = 0;
    std::string kind;
    friend bool operator==(const Reading&, const Reading&) = default;
};

Reading reading_of(bool taken, const Fields& fields)
{
    // A refused reading may have filled some fields before it stopped. Dropping them makes any two
    // refusals equal, wherever each one gave up.
    if (!taken) return {};
    return {true, std::string(fields.strings[0]), fields.numbers[0], std::string(fields.kind)};
}

// The yardstick for the layouts: the same text read without a recording, through its own scratch
// buffer. The result is copied before that buffer goes out of scope.
Reading member_reading(std::string_view text)
{
    std::string scratch;
    Fields fields;
    json::Scanner scanner(text, scratch);
    const bool taken = read_members(scanner, fields);
    return reading_of(taken, fields);
}

// Layouts learned from `first`, as a stream's quick reader learns them.
json::LearnedLayouts<Fields> learned_from(std::string_view first)
{
    json::LearnedLayouts<Fields> layouts;
    std::string scratch;
    Fields fields;
    json::Recording recording;
    json::Scanner scanner(first, scratch, &recording);
    // The function returns a value, so the fatal ASSERT form can't be used here. The text is
    // printed to show which one could not be learned from.
    EXPECT_TRUE(read_members(scanner, fields)) << first;
    // Learning takes the text, the recording and the fields of one and the same reading, so it has
    // to follow that reading directly.
    layouts.learn(first, recording, fields);
    return layouts;
}

// Holds one of each sort: a skipped string ("id"), two literals ("kind" and "fixed"), a taken
// string and a taken number, and skipped values both nested ("extra") and last ("seq").
const std::string base
    = R"({"id":"x1","kind":"a","fixed":0,"text":"hello","n":5,"extra":[1,"s",{"k":2.5}],"seq":17})";

TEST(LearnedLayouts, TakeLaterTextsThatDifferOnlyInTheirStringsAndCounts)
{
    const std::vector<std::pair<std::string, Reading>> cases = {
        {base, {true, "hello", 5, "a"}},
        {R"({"id":"x1","kind":"a","fixed":0,"text":"other words","n":123,"extra":[1,"s",{"k":2.5}],"seq":17})",
            {true, "other words", 123, "a"}},
        {R"({"id":"","kind":"a","fixed":0,"text":"","n":0,"extra":[-4,"t\"",{"k":0}],"seq":-2.75})",
            {true, "", 0, "a"}},
        {R"({"id":"x\u0041","kind":"a","fixed":0,"text":"esc\n\u00e9\uD83D\uDE00","n":5,"extra":[1,"s",{"k":2.5}],"seq":18})",
            {true, "esc\n\xC3\xA9\xF0\x9F\x98\x80", 5, "a"}},
        {R"({"id":"x1","kind":"a","fixed":0,"text": "spaced","n":  9,"extra":[1,"s",{"k":2.5}],"seq":17} )",
            {true, "spaced", 9, "a"}},
    };
    auto layouts = learned_from(base);
    std::string scratch;
    for (const auto& [text, expected] : cases) {
        SCOPED_TRACE(text);
        // Fresh for each text, so a value left from the previous case can't pass for one just
        // read.
        Fields fields;
        // `fields` is passed by reference and its contents are copied inside reading_of, after the
        // layout has filled it, so the order in which the two arguments are evaluated doesn't
        // matter.
        const Reading read = reading_of(layouts.read(text, scratch, fields), fields);
        EXPECT_EQ(read, expected);
        // Checks the table as well: an expected value that the member reading would not give fails
        // here.
        EXPECT_EQ(read, member_reading(text));
    }
}

// Whatever a learned layout takes, the member reading takes alike; everything else it leaves to
// the member reading (which may take it, refuse it, or read it otherwise).
TEST(LearnedLayouts, LeaveEveryOtherFormToTheMemberReading)
{
    // Each text departs from `base` in one place. Some are good JSON that the member reading
    // takes, such as "kind":"b", but the literal differs. Others change the form of a number: an
    // exponent or a leading zero is left alone even in the skipped "seq", and 99999999999999999999
    // is above the uint64_t maximum of 18446744073709551615. The rest swap a value's type, break a
    // string (a raw tab, the overlong bytes C0 80), move or add members, or cut the text short. A
    // space after the opening brace counts too, unlike one before a value.
    const std::vector<std::string> texts = {
        R"({"id":"x1","kind":"b","fixed":0,"text":"hello","n":5,"extra":[1,"s",{"k":2.5}],"seq":17})",
        R"({"id":"x1","kind":"c","fixed":0,"text":"hello","n":5,"extra":[1,"s",{"k":2.5}],"seq":17})",
        R"({"id":"x1","kind":"a","fixed":1,"text":"hello","n":5,"extra":[1,"s",{"k":2.5}],"seq":17})",
        R"({"id":"x1","kind":"a","fixed":0.0,"text":"hello","n":5,"extra":[1,"s",{"k":2.5}],"seq":17})",
        R"({"id":"x1","kind":"a","fixed":0e0,"text":"hello","n":5,"extra":[1,"s",{"k":2.5}],"seq":17})",
        R"({"id":"x1","kind":"a","fixed":00,"text":"hello","n":5,"extra":[1,"s",{"k":2.5}],"seq":17})",
        R"({"id":"x1","kind":"a","fixed":-0,"text":"hello","n":5,"extra":[1,"s",{"k":2.5}],"seq":17})",
        R"({"id":"x1","kind":"a","fixed":0,"text":"hello","n":1e0,"extra":[1,"s",{"k":2.5}],"seq":17})",
        R"({"id":"x1","kind":"a","fixed":0,"text":"hello","n":5E0,"extra":[1,"s",{"k":2.5}],"seq":17})",
        R"({"id":"x1","kind":"a","fixed":0,"text":"hello","n":5.0,"extra":[1,"s",{"k":2.5}],"seq":17})",
        R"({"id":"x1","kind":"a","fixed":0,"text":"hello","n":05,"extra":[1,"s",{"k":2.5}],"seq":17})",
        R"({"id":"x1","kind":"a","fixed":0,"text":"hello","n":-5,"extra":[1,"s",{"k":2.5}],"seq":17})",
        R"({"id":"x1","kind":"a","fixed":0,"text":"hello","n":99999999999999999999,"extra":[1,"s",{"k":2.5}],"seq":17})",
        R"({"id":"x1","kind":"a","fixed":0,"text":"hello","n":"5","extra":[1,"s",{"k":2.5}],"seq":17})",
        R"({"id":"x1","kind":"a","fixed":0,"text":"hello","n":5,"extra":[1,"s",{"k":2.5}],"seq":1e5})",
        R"({"id":"x1","kind":"a","fixed":0,"text":"hello","n":5,"extra":[1,"s",{"k":2.5}],"seq":17e0})",
        R"({"id":"x1","kind":"a","fixed":0,"text":"hello","n":5,"extra":[1,"s",{"k":2.5}],"seq":1.5e3})",
        R"({"id":"x1","kind":"a","fixed":0,"text":"hello","n":5,"extra":[1,"s",{"k":2.5}],"seq":017})",
        R"({"id":"x1","kind":"a","fixed":0,"text":"hello","n":5,"extra":[1,"s",{"k":2.5}],"seq":1.})",
        R"({"id":"x1","kind":"a","fixed":0,"text":"hello","n":5,"extra":[1,"s",{"k":2.5}],"seq":123456789012345678901234567})",
        R"({"id":"x1","kind":"a","fixed":0,"text":"hello","n":5,"extra":[1,"s",{"k":2.5}],"seq":"17"})",
        R"({"id":"x1","kind":"a","fixed":0,"text":"hello","n":5,"extra":[1,"s",{"k":2.5}],"seq":true})",
        R"({"id":"x1","kind":"a","fixed":0,"text":"hello","n":5,"extra":[1,"s",{"k":1e400}],"seq":17})",
        R"({"id":"x1","kind":"a","fixed":0,"text":"hello","n":5,"extra":[1,"s",{"k":null}],"seq":17})",
        R"({"id":"x1","kind":"a","fixed":0,"text":"hello","n":5,"extra":[1,"s",{"k":2.5},4],"seq":17})",
        R"({"id":5,"kind":"a","fixed":0,"text":"hello","n":5,"extra":[1,"s",{"k":2.5}],"seq":17})",
        R"({"id":null,"kind":"a","fixed":0,"text":"hello","n":5,"extra":[1,"s",{"k":2.5}],"seq":17})",
        R"({"id":"\ud800","kind":"a","fixed":0,"text":"hello","n":5,"extra":[1,"s",{"k":2.5}],"seq":17})",
        R"({"id":"x1","kind":"a","fixed":0,"text":5,"n":5,"extra":[1,"s",{"k":2.5}],"seq":17})",
        R"({"id":"x1","kind":"a","fixed":0,"text":null,"n":5,"extra":[1,"s",{"k":2.5}],"seq":17})",
        R"({"id":"x1","kind":"a","fixed":0,"text":"\x","n":5,"extra":[1,"s",{"k":2.5}],"seq":17})",
        "{\"id\":\"x1\",\"kind\":\"a\",\"fixed\":0,\"text\":\"tab\there\",\"n\":5,\"extra\":[1,\"s\",{\"k\":"
        "2.5}],\"seq\":17}",
        "{\"id\":\"x1\",\"kind\":\"a\",\"fixed\":0,\"text\":\"\xC0\x80\",\"n\":5,\"extra\":[1,\"s\",{\"k\":2."
        "5}],\"seq\":17}",
        R"({"id":"x1","kind":"a","fixed":0,"text":"hello","n":5,"extra":[1,"s",{"k":2.5}],"seq":17,"more":1})",
        R"({"kind":"a","id":"x1","fixed":0,"text":"hello","n":5,"extra":[1,"s",{"k":2.5}],"seq":17})",
        R"({"id":"x1","kind":"a","fixed":0,"text":"hello","n":5,"extra":[1,"s",{"k":2.5}],"seq":17}x)",
        R"({"id":"x1","kind":"a","fixed":0,"text":"hello","n":5,"extra":[1,"s",{"k":2.5}],"seq":17)",
        R"({"id":"x1","kind":"a","fixed":0,"text":"hello","n":5,"extra":[1,"s",{"k":2.5}],"seq":)",
        R"({"id":"x1","kind":"a","fixed":0,"text":"hel)",
        R"({"id":"x1","kind":"a","fixed":0,"text":"hello","n":5,"extra":[1,"s",{"k":2.5}],"seq":17}})",
        R"({ "id":"x1","kind":"a","fixed":0,"text":"hello","n":5,"extra":[1,"s",{"k":2.5}],"seq":17})",
        "",
    };
    auto layouts = learned_from(base);
    std::string scratch;
    for (const auto& text : texts) {
        SCOPED_TRACE(text);
        Fields fields;
        const bool taken = layouts.read(text, scratch, fields);
        EXPECT_FALSE(taken);
        // Reached only when the expectation above has failed. It then tells whether the layout was
        // merely too generous or also gave values that differ from the member reading.
        if (taken) {
            EXPECT_EQ(reading_of(true, fields), member_reading(text));
        }
    }
}

// A reading that takes two strings and skips every number after them, as a response delta's does
// with its item id, its piece and its count of the events.
struct CountedFields {
    std::array<std::string_view, 2> strings {}; // "id", "text"
    // No number is handed out, so a count can change without anything in the result changing with
    // it.
    std::array<uint64_t, 0> numbers {};
    // Holds for read_counted: it hands the members after "text" to skip(), so their numbers never
    // reach `fields`.
    static constexpr bool skips_numbers_after = true;
};

bool read_counted(json::Scanner& scanner, CountedFields& fields)
{
    bool kind = false;
    const bool read = scanner.object([&](std::string_view key) {
        if (json::Scanner::is(key, "kind")) {
            std::string_view name;
            // The flag is set last in the chain, only once the name was read and is "a". "kind" is
            // not kept in `fields`, so the flag is its only trace.
            return scanner.string(name) && name == "a" && (kind = true);
        }
        if (json::Scanner::is(key, "id")) return scanner.string(fields.strings[0]);
        if (json::Scanner::is(key, "text")) return scanner.string(fields.strings[1]);
        return scanner.skip();
    });
    return read && kind && scanner.finish();
}

// The empty optional keeps a refusal apart from a text whose two strings are both empty.
std::optional<std::pair<std::string, std::string>> counted_member_reading(std::string_view text)
{
    std::string scratch;
    CountedFields fields;
    json::Scanner scanner(text, scratch);
    if (!read_counted(scanner, fields)) return std::nullopt;
    return std::pair {std::string(fields.strings[0]), std::string(fields.strings[1])};
}

TEST(LearnedLayouts, TakeTextsThatDifferFromTheLastInTheirCountsAfterTheLastStringAsTheMemberReadingDoes)
{
    // The count "n" stands before the last taken string; "seq", the 1 in "more" and "t" stand
    // after it.
    const std::string first = R"({"kind":"a","id":"x1","n":3,"text":"hello","seq":17,"more":[1,"s"],"t":0})";
    // The pieces are spliced in as raw JSON, so a caller can pass escapes, spaces or a quoted
    // number. For example, with("12", "0", "45") gives "text":"12","seq":0 and ends in "t":45.
    const auto with = [](std::string_view text, std::string_view seq, std::string_view t = "0") {
        return R"({"kind":"a","id":"x1","n":3,"text":")" + std::string(text) + R"(","seq":)"
            + std::string(seq) + R"(,"more":[1,"s"],"t":)" + std::string(t) + "}";
    };
    // The counts shrink and grow in digits (17 to 9, 17 to 123456), which shifts what follows
    // them. The last text decodes to ","seq":5 and so imitates the bytes after the string: its end
    // must be found at the real closing quote, not at an escaped one.
    const std::vector<std::string> taken = {first, with("next", "18"), with("next", "9"), with("", "123456"),
        with("12", "0", "45"), with("esc\\n\\u00e9", "1234567890123456789"), with(R"(\",\"seq\":5)", "20")};
    // These need not be refused. A layout may take one, but only with the strings the member
    // reading gives.
    const std::vector<std::string> others = {with("next", "012"), with("next", "-1"), with("next", "1.5"),
        with("next", "1e2"), with("next", "12345678901234567890"), with("next", "\"18\""),
        with("next", " 18"), with("next", "18", "-0"), with("next", "18", "0.0"),
        R"({"kind":"a","id":"x2","n":3,"text":"hello","seq":17,"more":[1,"s"],"t":0})",
        R"({"kind":"a","id":"x1","n":4,"text":"hello","seq":17,"more":[1,"s"],"t":0})",
        R"({"kind":"b","id":"x1","n":3,"text":"hello","seq":17,"more":[1,"s"],"t":0})",
        R"({"kind":"a","id":"x1","n":3,"text":"hello","seq":17,"more":[1,"s"],"t":0)",
        R"({"kind":"a","id":"x1","n":3,"text":"hello","seq":17,"more":[1,"s"],"t":0}})",
        R"({"kind":"a","id":"x1","n":3,"text":"hello","seq":,"more":[1,"s"],"t":0})"};
    // A new set of layouts is learned for each text, so no result depends on which texts were read
    // before it.
    for (const bool expect_taken : {true, false}) {
        for (const auto& text : expect_taken ? taken : others) {
            SCOPED_TRACE(text);
            // Learned from the first text, then the frame of the last text read is that of `first`.
            json::LearnedLayouts<CountedFields> layouts;
            std::string scratch;
            CountedFields fields;
            json::Recording recording;
            json::Scanner scanner(first, scratch, &recording);
            ASSERT_TRUE(read_counted(scanner, fields));
            layouts.learn(first, recording, fields);
            // Clears what the learning pass took. Otherwise the strings of `first` could pass for
            // a result of the layout.
            fields = {};
            const bool read = layouts.read(text, scratch, fields);
            if (expect_taken) {
                EXPECT_TRUE(read);
            }
            const auto expected = counted_member_reading(text);
            if (read) {
                // A layout must not take what the member reading refuses, such as "kind":"b" or a
                // missing closing brace.
                ASSERT_TRUE(expected);
                EXPECT_EQ(fields.strings[0], expected->first);
                EXPECT_EQ(fields.strings[1], expected->second);
            }
        }
    }
}

TEST(LearnedLayouts, KeepOnlyTheLatestFewAndTryTheLastMatchFirst)
{
    // The id is part of a key, so no two of these texts share a layout: text_of(1) is
    // {"kind":"a","v1":0,"text":"t1"}.
    const auto text_of = [](int id) {
        return R"({"kind":"a","v)" + std::to_string(id) + R"(":0,"text":"t)" + std::to_string(id) + "\"}";
    };
    // Room for two layouts while three are learned, so those of ids 1 and 2 remain.
    json::LearnedLayouts<Fields, 2> layouts;
    std::string scratch;
    for (int id = 0; id < 3; ++id) {
        // Gone at the end of the pass, while the layouts are used after the loop: they must work
        // without the text they were learned from.
        const std::string text = text_of(id);
        Fields fields;
        json::Recording recording;
        json::Scanner scanner(text, scratch, &recording);
        ASSERT_TRUE(read_members(scanner, fields));
        layouts.learn(text, recording, fields);
    }
    Fields fields;
    EXPECT_FALSE(layouts.read(text_of(0), scratch, fields)); // the oldest made room
    // Going back and forth makes the match change on each read. Only the values are checked here;
    // which layout was tried first does not show.
    for (const int id : {1, 2, 1}) {
        // Kept in a variable because the string taken from it may be a view into it, and is
        // compared after the read.
        const std::string text = text_of(id);
        ASSERT_TRUE(layouts.read(text, scratch, fields)) << id;
        EXPECT_EQ(fields.strings[0], "t" + std::to_string(id));
    }
}

TEST(LearnedLayouts, AreNotLearnedFromTextsTooLongToRecordOrFromValuesTheTextDoesNotHold)
{
    std::string scratch;
    std::string many = R"({"kind":"a","text":"t","list":[)";
    // A hundred strings in one list give the recording more than it has room for.
    for (int i = 0; i < 100; ++i)
        many += (i ? ",\"s\"" : "\"s\"");
    many += "]}";
    json::LearnedLayouts<Fields> layouts;
    {
        Fields fields;
        json::Recording recording;
        json::Scanner scanner(many, scratch, &recording);
        ASSERT_TRUE(read_members(scanner, fields));
        // A recording that runs full doesn't disturb the reading itself, which has just succeeded.
        // It only makes the text unfit to learn from.
        EXPECT_TRUE(recording.full());
        layouts.learn(many, recording, fields);
    }
    Fields fields;
    // This is the very text given to learn(), so a refusal can only mean that no layout was kept.
    EXPECT_FALSE(layouts.read(many, scratch, fields));

    // A taken string that no token holds would hand out a stale view: no layout.
    const std::string text = R"({"kind":"a","text":"t"})";
    json::Recording recording;
    json::Scanner scanner(text, scratch, &recording);
    ASSERT_TRUE(read_members(scanner, fields));
    // Replaces the view into the text with one to a constant, after the reading but before the
    // learning, so the recording and the fields no longer agree.
    fields.strings[0] = "elsewhere";
    layouts.learn(text, recording, fields);
    EXPECT_FALSE(layouts.read(text, scratch, fields));
}

} // namespace
