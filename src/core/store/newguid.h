#pragma once
// GUIDs as the store keeps them: 38 characters, braces, upper-case hexadecimal digits in groups of
// 8-4-4-4-12.
#include <string>

namespace vr {

// A fresh random GUID in the stored text form.
std::string NewGuid();
// True when `text` has exactly the stored GUID form (upper- or lower-case digits accepted).
bool IsGuidText(const std::string& text);

} // namespace vr
