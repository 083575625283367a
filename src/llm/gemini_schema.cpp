/*
 * Builds a new object from a JSON schema by looking up the keys it handles one at a time, so a key
 * that no step asks for is left behind and the source stays unchanged. The conversion calls itself
 * for array items, property values and the choices of a union. Earlier steps steer later ones: the
 * resolved type decides whether a format is kept, and the declared property names filter the
 * required ones. The parameters function runs the same conversion and then judges its result.
 */
#include "llm/gemini_schema.h"

#include <algorithm>
#include <array>
#include <string_view>

namespace llm {

namespace {

std::string upper(std::string_view text)
{
    std::string out(text);
    for (char& c : out)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return out;
}

bool all_strings(const json::Array& values)
{
    return std::all_of(values.begin(), values.end(), [](const json::Value& v) { return v.is_string(); });
}

// Expects the type already in upper case. An empty type matches no branch, so a format without a
// type is dropped.
bool format_allowed(std::string_view type, std::string_view format)
{
    if (type == "STRING") return format == "enum" || format == "date-time";
    if (type == "NUMBER") return format == "float" || format == "double";
    if (type == "INTEGER") return format == "int32" || format == "int64";
    return false;
}

constexpr std::array copied_keys = {std::string_view("title"), std::string_view("description"),
    std::string_view("minItems"), std::string_view("maxItems"), std::string_view("minLength"),
    std::string_view("maxLength"), std::string_view("pattern"), std::string_view("minProperties"),
    std::string_view("maxProperties"), std::string_view("minimum"), std::string_view("maximum"),
    std::string_view("default"), std::string_view("example"), std::string_view("nullable")};

} // namespace

json::Value gemini_schema(const json::Value& schema)
{
    // A boolean schema such as true ends up here and becomes {}.
    if (!schema.is_object()) return json::Object {};
    json::Object out;
    std::string type;
    bool nullable = false;
    if (const auto* value = schema.find("type")) {
        if (value->is_string() && value->as_string() != "null") {
            type = upper(value->as_string());
        } else if (value->is_string()) {
            nullable = true;
        } else if (value->is_array()) {
            // The first name other than "null" wins: ["null", "integer", "string"] gives INTEGER
            // with nullable set, and "string" is ignored.
            for (const auto& name : value->as_array()) {
                if (!name.is_string()) continue;
                if (name.as_string() == "null")
                    nullable = true;
                else if (type.empty())
                    type = upper(name.as_string());
            }
        }
    }
    if (!type.empty()) out.set("type", type);
    if (const auto* format = schema.find("format");
        format && format->is_string() && format_allowed(type, format->as_string()))
        out.set("format", *format);
    for (const auto key : copied_keys)
        if (const auto* value = schema.find(key)) out.set(std::string(key), *value);
    // Runs after the copy loop, so a null type is applied over a nullable the schema spelled out
    // itself.
    if (nullable) out.set("nullable", true);
    // "const" is tried only when no enum was kept: enum [1, 2] beside const "a" gives enum ["a"].
    if (const auto* values = schema.find("enum");
        values && values->is_array() && all_strings(values->as_array()))
        out.set("enum", *values);
    else if (const auto* constant = schema.find("const"); constant && constant->is_string())
        out.set("enum", json::Array {*constant});
    if (const auto* items = schema.find("items"); items && items->is_object())
        out.set("items", gemini_schema(*items));
    json::Array declared;
    if (const auto* properties = schema.find("properties"); properties && properties->is_object()) {
        json::Object converted;
        for (const auto& member : properties->as_object()) {
            converted.set(member.key, gemini_schema(member.value));
            declared.push_back(member.key);
        }
        if (!converted.empty()) out.set("properties", std::move(converted));
    }
    // With properties a and b, required ["b", "c"] keeps ["b"]. Without properties, nothing
    // matches and the key is left out.
    if (const auto* required = schema.find("required"); required && required->is_array()) {
        json::Array kept;
        for (const auto& name : required->as_array())
            if (std::find(declared.begin(), declared.end(), name) != declared.end()) kept.push_back(name);
        if (!kept.empty()) out.set("required", std::move(kept));
    }
    if (const auto* ordering = schema.find("propertyOrdering"); ordering && ordering->is_array())
        out.set("propertyOrdering", *ordering);
    // The order matters: when both keys hold arrays, "anyOf" is converted first and "oneOf" is
    // then skipped.
    for (const char* key : {"anyOf", "oneOf"}) {
        const auto* choices = schema.find(key);
        if (!choices || !choices->is_array() || out.contains("anyOf")) continue;
        json::Array converted;
        for (const auto& choice : choices->as_array())
            converted.push_back(gemini_schema(choice));
        out.set("anyOf", std::move(converted));
    }
    return out;
}

std::optional<json::Value> gemini_parameters(const json::Value& schema)
{
    json::Value converted = gemini_schema(schema);
    // Checks the converted schema, where an empty "properties" is already gone, so finding the key
    // means at least one property.
    if (!converted.find("properties") && !converted.find("anyOf")) return std::nullopt;
    return converted;
}

} // namespace llm
