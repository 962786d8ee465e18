#pragma once
#include <string>

namespace vr {
// One diagnostic line on standard error when VOSTREL_TRACE is set; nothing otherwise. Never pass a
// secret here.
void Trace(const std::string& text);
bool TraceEnabled();
} // namespace vr
