// Process entry.
#include <string>

#include "diagnostics/build_info.h"
#include "diagnostics/log.h"

int main(int argc, char** argv) {
  halvit::log::Options opts;
  opts.appName = "feedlink-client";
  opts.pidSuffix = true;
  halvit::log::init(opts);
  halvit::logLine("init", std::string("halvit-source-client ") + halvit::buildVersionString());
  halvit::log::shutdown();
  return 0;
}
