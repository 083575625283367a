#pragma once

// Reads one record from the same JSON in each form the readers serve, so a table of cases can state
// the outcome per form: "ok" or the reader's error text.

#include "platform/json/reader.h"
#include "platform/json/record.h"

#include <gtest/gtest.h>
#include <string>
#include <string_view>

namespace model_test {

enum class Form { Text, Value, Buffered };

// The value forms read both a borrowed and a handed-over value and check that they agree.
template<class T>
std::string outcome(Form form, std::string_view text)
{
    if (form == Form::Text) {
        auto result = json::from_text<T>(text);
        return result ? "ok" : result.error();
    }
    auto value = json::parse(text, form == Form::Value ? json::Duplicates::Collapse : json::Duplicates::Keep);
    if (!value) return "parse: " + value.error();
    Result<T> borrowed = form == Form::Value ? json::from_value(*value, json::Read<T> {})
                                             : json::from_buffered(*value, json::Read<T> {});
    Result<T> owned = form == Form::Value ? json::from_value(std::move(*value), json::Read<T> {})
                                          : json::from_buffered(std::move(*value), json::Read<T> {});
    EXPECT_EQ(borrowed.has_value(), owned.has_value()) << text;
    if (!borrowed && !owned) {
        EXPECT_EQ(borrowed.error(), owned.error()) << text;
    }
    return borrowed ? "ok" : borrowed.error();
}

template<class T>
T must_read(std::string_view text, Form form = Form::Text)
{
    Result<T> result;
    if (form == Form::Text) {
        result = json::from_text<T>(text);
    } else {
        auto value
            = json::parse(text, form == Form::Value ? json::Duplicates::Collapse : json::Duplicates::Keep);
        EXPECT_TRUE(value) << text;
        if (!value) return T {};
        result = form == Form::Value ? json::from_value(std::move(*value), json::Read<T> {})
                                     : json::from_buffered(*value, json::Read<T> {});
    }
    EXPECT_TRUE(result) << text << ": " << result.error();
    return result ? std::move(*result) : T {};
}

// One input and its outcome from text, from the parsed value (repeated keys collapsed) and from
// buffered content (repeats kept, no positions). A null `from_buffered` means "as from_value".
struct Case {
    const char* name;
    std::string text;
    const char* from_text;
    const char* from_value;
    const char* from_buffered = nullptr;
};

template<class T>
void expect_cases(std::span<const Case> cases)
{
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(outcome<T>(Form::Text, c.text), c.from_text) << c.text;
        EXPECT_EQ(outcome<T>(Form::Value, c.text), c.from_value) << c.text;
        EXPECT_EQ(outcome<T>(Form::Buffered, c.text), c.from_buffered ? c.from_buffered : c.from_value)
            << c.text;
    }
}

} // namespace model_test
