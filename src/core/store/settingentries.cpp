#include "store/settingentries.h"

#include <sstream>

#include "store/dbaccess.h"

namespace vr {

std::optional<std::string> GetSettingEntry(TDbConnection& db, int number, const std::string& name) {
    std::string text;
    if (!GetSettingText(db, number, text))
        return std::nullopt;
    std::istringstream lines(text);
    const std::string prefix = name + "=";
    for (std::string line; std::getline(lines, line);)
        if (line.starts_with(prefix))
            return line.substr(prefix.size());
    return std::nullopt;
}

bool SetSettingEntry(TDbConnection& db, int number, const std::string& name, const std::string& value) {
    if (name.empty() || name.find_first_of("=\r\n") != std::string::npos ||
        value.find_first_of("\r\n") != std::string::npos)
        return false;
    std::string text;
    GetSettingText(db, number, text);
    std::istringstream lines(text);
    const std::string prefix = name + "=";
    std::string kept;
    for (std::string line; std::getline(lines, line);)
        if (!line.empty() && !line.starts_with(prefix))
            kept += line + "\n";
    return SetSettingText(db, number, kept + prefix + value + "\n");
}

} // namespace vr
