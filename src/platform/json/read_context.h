#pragma once

// What a header needs to declare a record: the read context, the map of members kept aside, and
// the two macros that declare a record's reading and writing members. The field tables and the
// generic reader and writer that define them are in platform/json/record.h, which only the .cpp
// files that hold tables (and code that reads through the toolkit) include.

#include "platform/json/value.h"
#include "platform/result.h"

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>

namespace json {

class Emitter;

// The members of a record outside its own fields, ordered by the bytes of their keys.
using Extra = std::map<std::string, Value, std::less<>>;

// Where the value being read came from. It decides two things only: whether error texts end with
// a position, and how an array longer than its record is reported.
class ReadContext {
public:
    enum class Form : uint8_t {
        Text, // parsed from text that is still at hand: errors carry the line and column
        Value, // a parsed value (each key once)
        Buffered, // content set aside by an enclosing record (tagged union, flattening): repeats kept
    };

    // `text` must outlive the context and every value read with it.
    static ReadContext of_text(std::string_view text) { return ReadContext(Form::Text, text); }
    static ReadContext of_value() { return ReadContext(Form::Value, {}); }
    static ReadContext of_buffered() { return ReadContext(Form::Buffered, {}); }

    Form form() const { return m_form; }

    // Text and buffered content keep every occurrence of a repeated key; a parsed value has each
    // key once.
    bool may_repeat_keys() const { return m_form != Form::Value; }

    // Content that an enclosing record set aside is no longer tied to its text: every error inside
    // it is reported where the enclosing value ends, as a streaming reader would find it.
    ReadContext buffered_at(uint32_t offset) const;

    // `message` followed by " at line L column C" for `offset` (or the pinned offset) when positions
    // apply.
    std::string locate(std::string message, size_t offset) const;

private:
    ReadContext(Form form, std::string_view text)
        : m_form(form)
        , m_text(text)
    {
    }

    Form m_form;
    bool m_pinned = false;
    uint32_t m_pin = 0;
    std::string_view m_text;
};

} // namespace json

// Inside a record's struct: the reader of every input form, a value borrowed or handed over (its
// strings and values are then moved out). The .cpp defines it from the field table with
// JSON_DEFINE_READ.
#define JSON_READ_MEMBERS(Type)                                                                              \
    static Result<Type> read(const json::Value& value, const json::ReadContext& cx);                         \
    static Result<Type> read(json::Value&& value, const json::ReadContext& cx)

// The reader as above and the writers: the table's keys in order, under the table's writing rules,
// as a value or as text straight into an emitter (platform/json/emitter.h), the same keys in the
// same order; neither can fail. The .cpp defines all three with JSON_DEFINE_RECORD.
#define JSON_RECORD_MEMBERS(Type)                                                                            \
    JSON_READ_MEMBERS(Type);                                                                                 \
    json::Value to_json() const;                                                                             \
    void write_text(json::Emitter& out) const

// Beside JSON_RECORD_MEMBERS, for a record whose members another record takes into its own object
// (flatten_others): its members written into an object the caller has opened, but those named in
// `except`, as write_text would write them. The .cpp defines it with JSON_DEFINE_MEMBER_WRITER.
#define JSON_RECORD_MEMBER_WRITER                                                                            \
    void write_members(json::Emitter& out, std::span<const std::string_view> except) const
