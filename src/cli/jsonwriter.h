#pragma once
// The text of the --json outputs. Strings come from outside (subjects, file and folder names), so
// every one is escaped and always valid UTF-8: a byte that starts no well-formed sequence becomes
// U+FFFD.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vr::cli {

// `text` as a quoted JSON string.
std::string JsonString(std::string_view text);

// One object, written field by field in the order given.
class TJsonObject {
public:
    TJsonObject& Text(std::string_view key, std::string_view value);
    TJsonObject& Number(std::string_view key, std::int64_t value);
    // Not-a-number and infinities have no JSON form: they become null.
    TJsonObject& Real(std::string_view key, double value);
    TJsonObject& Flag(std::string_view key, bool value);
    TJsonObject& Null(std::string_view key);
    // A value already written as JSON (an array, another object).
    TJsonObject& Json(std::string_view key, std::string_view json);
    std::string Close() const { return body_ + "}"; }

private:
    TJsonObject& Field(std::string_view key, std::string_view json);
    std::string body_ = "{";
};

// "[item, item]" of values already written as JSON.
std::string JsonArray(const std::vector<std::string>& items);

// Writes the document and a line end to standard output; false when a write failed. What is still
// buffered is written, and checked, when the command ends.
bool PrintJson(const std::string& json);

} // namespace vr::cli
