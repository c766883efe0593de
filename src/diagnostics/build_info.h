#pragma once
#include <string>

namespace halvit {

// "1.0.0.52 (git <commit built from>, built <local time>)"; the time part is
// left out when the executable's time stamp cannot be read.
std::string buildVersionString();
// The executable's last-write time as "YYYY-MM-DD hh:mm:ss" local time, or empty.
std::string exeBuildTime();

}  // namespace halvit
