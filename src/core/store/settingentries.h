#pragma once
// A setting that holds several named entries, one "name=value" line each: the desktop program keeps
// the places of its windows, splitters and list columns this way, one setting per kind.
#include <optional>
#include <string>

namespace vr {

class TDbConnection;

// The value of the entry `name`; nothing when the setting or the entry is missing.
std::optional<std::string> GetSettingEntry(TDbConnection& db, int number, const std::string& name);
// Sets the entry `name`, keeping the setting's other entries; false when the store refused it. Names
// hold no "=" and no line break, values no line break.
bool SetSettingEntry(TDbConnection& db, int number, const std::string& name, const std::string& value);

} // namespace vr
