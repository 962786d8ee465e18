#pragma once
// The windows' texts are written in UTF-8 in the source and in the core's strings.
#include <QString>

#include <string>

namespace vr {

inline QString Text(const char* utf8) {
    return QString::fromUtf8(utf8);
}

inline QString Text(const std::string& utf8) {
    return QString::fromStdString(utf8);
}

} // namespace vr
