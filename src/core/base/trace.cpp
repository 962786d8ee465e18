#include "base/trace.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace vr {

bool TraceEnabled() {
    static const bool enabled = [] {
        const char* v = std::getenv("VOSTREL_TRACE");
        return v != nullptr && *v != '\0' && std::string(v) != "0";
    }();
    return enabled;
}

void Trace(const std::string& text) {
    if (!TraceEnabled())
        return;
    static std::mutex m;
    std::lock_guard lock(m);
    std::fprintf(stderr, "[vostrel] %s\n", text.c_str());
}

} // namespace vr
