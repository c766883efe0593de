// Which saved list belongs to the connected wall: its system id once known,
// else a known system at the same address, else the address, else "local".
#include <gtest/gtest.h>

#include "app/controller_fixture.h"
#include "wall/client_settings.h"

namespace halvit {
namespace {

class SavedSourcesScopeTest : public test::ControllerTest {};

TEST_F(SavedSourcesScopeTest, ScopeKeyAndHostHint) {
  std::string hint = "untouched";
  EXPECT_EQ(make(fixedServices(), "", 0).savedSourcesScope(&hint), "local");
  EXPECT_EQ(hint, "");

  auto& c = make(fixedServices(), "10.0.0.5", 8443);
  EXPECT_EQ(c.savedSourcesScope(&hint), "host:10.0.0.5:8443");
  EXPECT_EQ(hint, "10.0.0.5:8443");

  ClientSettings settings;
  KnownSystem otherPort;
  otherPort.systemId = "S9";
  otherPort.host = "10.0.0.5";
  otherPort.port = 9443;
  KnownSystem noId;
  noId.host = "10.0.0.5";
  KnownSystem known;
  known.systemId = "S7";
  known.host = "10.0.0.5";
  settings.knownSystems = {otherPort, noId, known};
  saveClientSettings(settings);
  EXPECT_EQ(c.savedSourcesScope(), "S7") << "the settings are read afresh";

  SourceConfig config;
  config.systemId = "S1";
  c.setSourceConfig(config);
  EXPECT_EQ(c.savedSourcesScope(&hint), "S1");
  EXPECT_EQ(hint, "10.0.0.5:8443");

  // A name with its final dot is the name: one wall, one list.
  known.host = "wall.lan";
  settings.knownSystems = {known};
  saveClientSettings(settings);
  EXPECT_EQ(make(fixedServices(), "Wall.LAN.", 8443).savedSourcesScope(&hint), "S7");
  EXPECT_EQ(hint, "wall.lan:8443");
}

}  // namespace
}  // namespace halvit
