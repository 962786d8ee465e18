#pragma once
// The settings file that scripts/mailservers.sh writes (KEY='value' lines), for the integration tests
// and the network benchmark.
#include <map>
#include <string>

#include "app/vrapp.h"

namespace vr::test {

using TMailServersEnv = std::map<std::string, std::string>;

// Empty when the file is missing.
TMailServersEnv ReadMailServersEnv(const std::string& path);
// The local servers' endpoints as the clients take them.
TMailEndpoints MailServersEndpoints(const TMailServersEnv& env);

} // namespace vr::test
