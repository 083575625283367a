// Reads arbitrary bytes in both duplicate-key modes and checks what must hold whatever the input:
// both modes agree on success and on the message; a read tree's spans lie inside the text, nest,
// and start and end on the bytes of their kind; numbers and plain strings match their literals;
// the collapsed tree is the kept tree with repeats folded; and the reader accepts exactly what
// nlohmann::json accepts (within our depth limit and apart from its BOM and NUL leniencies).

#include "platform/json/reader.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace {

// Prints what failed, then aborts, which is how libFuzzer learns that the input is a failing one
// and keeps it. The detail is printed with an explicit length because a string_view need not end
// in a NUL.
[[noreturn]] void violated(const char* what, std::string_view detail = {})
{
    std::fprintf(
        stderr, "invariant violated: %s %.*s\n", what, static_cast<int>(detail.size()), detail.data());
    std::abort();
}

void check(bool condition, const char* what, std::string_view detail = {})
{
    if (!condition) violated(what, detail);
}

// The four blanks that JSON allows. std::isspace would also take vertical tab and form feed, which
// JSON forbids between tokens.
bool is_whitespace(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// Decodes each sequence by hand, so that the strings and keys of a tree are judged without help
// from the reader under test.
bool valid_utf8(std::string_view text)
{
    size_t i = 0;
    while (i < text.size()) {
        const auto c = static_cast<unsigned char>(text[i]);
        size_t length = 0;
        uint32_t code_point = 0;
        if (c < 0x80) {
            ++i;
            continue;
        }
        // C0 and C1 are left out because they could only begin an overlong form of an ASCII
        // character.
        if (c >= 0xC2 && c <= 0xDF) {
            length = 2;
            code_point = c & 0x1F;
        } else if (c >= 0xE0 && c <= 0xEF) {
            length = 3;
            code_point = c & 0x0F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            length = 4;
            code_point = c & 0x07;
        } else {
            return false;
        }
        // A sequence cut off by the end of the text is refused here, before the loop below reads
        // its continuation bytes.
        if (i + length > text.size()) return false;
        for (size_t k = 1; k < length; ++k) {
            const auto b = static_cast<unsigned char>(text[i + k]);
            if ((b & 0xC0) != 0x80) return false;
            code_point = (code_point << 6) | (b & 0x3F);
        }
        // The lead byte alone does not rule out every bad form. E0 80 80 decodes to 0, below the
        // three-byte minimum of 0x800; ED A0 80 gives the surrogate 0xD800; F4 90 80 80 gives
        // 0x110000, past the last code point.
        const uint32_t minimum = length == 2 ? 0x80 : length == 3 ? 0x800 : 0x10000;
        if (code_point < minimum || code_point > 0x10FFFF || (code_point >= 0xD800 && code_point <= 0xDFFF))
            return false;
        i += length;
    }
    return true;
}

// Integers are written back and compared with the literal as text. That is exact because JSON
// allows no plus sign and no leading zeros, so each integer has one spelling; minus zero is the
// exception and must arrive as a double.
void check_number(const json::Value& value, std::string_view literal)
{
    // The longest 64-bit integers, 18446744073709551615 and -9223372036854775808, take 20
    // characters. to_chars writes no terminator, so the length comes from the end pointer.
    char digits[32];
    if (value.is_unsigned()) {
        const auto end = std::to_chars(digits, digits + sizeof digits, value.as_unsigned()).ptr;
        check(std::string_view(digits, static_cast<size_t>(end - digits)) == literal, "unsigned literal",
            literal);
        return;
    }
    if (value.is_signed()) {
        // Zero and positive integers must be of the unsigned kind, so that a number has one
        // representation.
        check(value.as_signed() < 0, "signed kind holds a negative value", literal);
        const auto end = std::to_chars(digits, digits + sizeof digits, value.as_signed()).ptr;
        check(std::string_view(digits, static_cast<size_t>(end - digits)) == literal, "signed literal",
            literal);
        return;
    }
    check(value.is_double(), "number kind", literal);
    const double d = value.as_double();
    check(std::isfinite(d), "finite double", literal);
    // signbit is used instead of a comparison with zero, since -0.0 < 0 is false and the sign of
    // "-0" would go unchecked.
    check(std::signbit(d) == (literal[0] == '-'), "double sign", literal);
    if (literal.find_first_of(".eE") == std::string_view::npos) {
        // An integer literal only becomes a double as minus zero or when it leaves 64 bits.
        const bool negative = literal[0] == '-';
        const std::string_view magnitude = literal.substr(negative ? 1 : 0);
        // A negative integer leaves the signed range at -9223372036854775809, which has 19 digits,
        // and a positive one leaves the unsigned range at 18446744073709551616, which has 20. The
        // shorter length is the bound for both.
        check(
            magnitude == "0" ? negative : magnitude.size() >= 19, "integer literal read as double", literal);
    }
    double expected = 0;
    const auto [end, ec] = std::from_chars(literal.data(), literal.data() + literal.size(), expected);
    check(end == literal.data() + literal.size(), "double literal consumed", literal);
    // from_chars reports both overflow and underflow as out of range. The value is already known
    // to be finite, so a literal such as 1e-400 may reach the other branch, but only with a result
    // of zero.
    if (ec == std::errc())
        check(expected == d, "nearest double", literal);
    else
        check(d == 0, "underflow reads as zero", literal);
}

// Checks `value` against the text, and that it lies within (lower, upper).
void check_tree(const json::Value& value, std::string_view text, json::Duplicates duplicates, size_t depth)
{
    // The root has depth 1, so a scalar inside max_depth nested containers sits at max_depth + 1.
    check(depth <= json::max_depth + 1, "depth");
    const json::Span span = value.span();
    // This must come first: the span is then not empty, which substr, front and back below rely
    // on.
    check(span.begin < span.end && span.end <= text.size(), "span inside the text");
    const std::string_view literal = text.substr(span.begin, span.end - span.begin);
    const char first = literal.front();
    const char last = literal.back();
    switch (value.kind()) {
    case json::Value::Kind::Null:
        check(literal == "null", "null literal");
        break;
    case json::Value::Kind::Bool:
        check(literal == (value.as_bool() ? "true" : "false"), "bool literal");
        break;
    case json::Value::Kind::Unsigned:
    case json::Value::Kind::Signed:
    case json::Value::Kind::Double:
        check_number(value, literal);
        break;
    case json::Value::Kind::String:
        check(first == '"' && last == '"' && literal.size() >= 2, "string quotes");
        check(valid_utf8(value.as_string()), "string is UTF-8");
        // An escape makes the literal differ from the decoded string, so only strings without a
        // backslash can be compared directly.
        if (literal.find('\\') == std::string_view::npos)
            check(literal.substr(1, literal.size() - 2) == value.as_string(), "plain string equals its text");
        break;
    case json::Value::Kind::Array: {
        check(first == '[' && last == ']', "array brackets");
        // The first element may touch the bracket: in "[1]" the span begins at 0 and the element
        // at 1.
        size_t previous_end = span.begin + 1;
        for (const json::Value& element : value.as_array()) {
            check(element.span().begin >= previous_end, "array elements in order");
            check(element.span().end < span.end, "element inside its array");
            check_tree(element, text, duplicates, depth + 1);
            previous_end = element.span().end;
        }
        break;
    }
    case json::Value::Kind::Object: {
        check(first == '{' && last == '}', "object braces");
        size_t previous_end = span.begin + 1;
        const auto& object = value.as_object();
        for (size_t i = 0; i < object.size(); ++i) {
            const json::Member& member = object[i];
            const json::Span child = member.value.span();
            // key_end is the offset just past the key's closing quote. In the shortest case,
            // {"":0}, it is 3 with the object at 0, and the colon keeps it below the value's start
            // at 4.
            check(
                member.key_end > span.begin + 2 && text[member.key_end - 1] == '"', "key end after a quote");
            check(member.key_end < child.begin && child.end < span.end, "member inside its object");
            check(valid_utf8(member.key), "key is UTF-8");
            // Source order holds only for the kept tree. Collapsing {"a":1,"b":2,"a":3} leaves "a"
            // first with a value that stands after that of "b", so there the keys are checked for
            // being unique instead.
            if (duplicates == json::Duplicates::Keep) {
                check(member.key_end > previous_end, "members in order");
                previous_end = child.end;
            } else {
                for (size_t j = 0; j < i; ++j)
                    check(object[j].key != member.key, "collapsed keys are unique");
            }
            check_tree(member.value, text, duplicates, depth + 1);
        }
        break;
    }
    }
}

// The kept tree with every repeated key folded into its first position, holding the last value.
json::Value collapse(const json::Value& value)
{
    if (value.is_array()) {
        json::Array array;
        for (const json::Value& element : value.as_array())
            array.push_back(collapse(element));
        return array;
    }
    if (value.is_object()) {
        // The folding rests on set replacing the value of a key that is already present without
        // moving it.
        json::Object object;
        for (const json::Member& member : value.as_object())
            object.set(member.key, collapse(member.value));
        return object;
    }
    return value;
}

// The text before the position must equal one of these entries exactly, so a new or reworded
// reader message has to be entered here too, or the fuzzer aborts on it.
constexpr std::string_view known_errors[] = {
    "EOF while parsing a value",
    "EOF while parsing a string",
    "EOF while parsing a list",
    "EOF while parsing an object",
    "expected value",
    "expected ident",
    "expected `:`",
    "expected `,` or `]`",
    "expected `,` or `}`",
    "key must be a string",
    "trailing comma",
    "trailing characters",
    "invalid escape",
    "invalid number",
    "number out of range",
    "invalid unicode code point",
    "control character (\\u0000-\\u001F) found while parsing a string",
    "lone leading surrogate in hex escape",
    "unexpected end of hex escape",
    "recursion limit exceeded",
};

void check_error(std::string_view message, std::string_view text)
{
    const size_t at = message.find(" at line ");
    check(at != std::string_view::npos, "error has a position", message);
    bool known = false;
    for (std::string_view candidate : known_errors)
        known = known || message.substr(0, at) == candidate;
    check(known, "known error text", message);
    unsigned long line = 0;
    unsigned long column = 0;
    // sscanf needs a terminated string, which a string_view does not promise, hence the copy.
    const std::string position(message.substr(at));
    check(std::sscanf(position.c_str(), " at line %lu column %lu", &line, &column) == 2, "position format",
        message);
    // Some offset of the text must give that position.
    size_t lines = 1;
    size_t line_length = 0;
    for (char c : text) {
        if (lines == line) ++line_length;
        if (c == '\n') ++lines;
    }
    check(line >= 1 && line <= lines, "error line inside the text", message);
    check(column <= line_length, "error column inside its line", message);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto kept = json::parse(text, json::Duplicates::Keep);
    const auto collapsed = json::parse(text, json::Duplicates::Collapse);
    check(kept.has_value() == collapsed.has_value(), "both modes agree on success");

    if (!kept) {
        check(kept.error() == collapsed.error(), "both modes give the same error", kept.error());
        check_error(kept.error(), text);
    } else {
        check_tree(*kept, text, json::Duplicates::Keep, 1);
        check_tree(*collapsed, text, json::Duplicates::Collapse, 1);
        const json::Span span = kept->span();
        // The root's span must leave out the blanks around the value, and nothing else may stand
        // there.
        for (size_t i = 0; i < text.size(); ++i)
            if (i < span.begin || i >= span.end)
                check(is_whitespace(text[i]), "only whitespace around the value");
        check(collapse(*kept) == *collapsed, "collapsed tree folds the kept tree");
    }

    // nlohmann::json skips a byte-order mark and stops at a NUL byte, where we refuse both.
    const bool comparable = text.find('\0') == std::string_view::npos && !text.starts_with("\xEF\xBB\xBF");
    // Past the depth limit the reader gives up without judging the rest, so its refusal says
    // nothing about whether the text is valid JSON.
    const bool too_deep = !kept && kept.error().starts_with("recursion limit exceeded");
    if (comparable && !too_deep) {
        const bool accepted = nlohmann::json::accept(text.begin(), text.end());
        check(accepted == kept.has_value(), "acceptance agrees with nlohmann::json",
            kept ? std::string_view("(we accept)") : std::string_view(kept.error()));
    }
    return 0;
}
