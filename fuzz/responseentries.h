#pragma once
// Fuzz input cut into IMAP response entries as the client keeps them: one entry per CR LF line, a
// literal as the entry after the line that announced it.
#include <string>

#include "base/textutil.h"

inline vr::TLines ResponseEntries(const std::string& text) {
    vr::TLines entries;
    std::size_t pos = 0;
    while (pos <= text.size()) {
        const std::size_t end = text.find("\r\n", pos);
        entries.push_back(text.substr(pos, end == std::string::npos ? std::string::npos : end - pos));
        if (end == std::string::npos)
            break;
        pos = end + 2;
    }
    return entries;
}
