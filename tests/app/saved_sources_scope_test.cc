// Which saved list belongs to the connected wall: the list of its address,
// in the one form its pin and sign-in are kept under, whatever system id it
// names or the settings know at that address; "local" without a wall.
#include <gtest/gtest.h>

#include "app/controller_fixture.h"
#include "app/saved_source_store.h"
#include "wall/client_settings.h"

namespace halvit {
namespace {

class SavedSourcesScopeTest : public test::ControllerTest {};

TEST_F(SavedSourcesScopeTest, AWallsListIsKeptUnderItsAddressWhateverItNames) {
  std::string hint = "untouched";
  EXPECT_EQ(make(fixedServices(), "", 0).savedSourcesScope(&hint), "local");
  EXPECT_EQ(hint, "");

  ClientSettings settings;
  KnownSystem known;
  known.systemId = "S7";
  known.host = "10.0.0.5";
  known.port = 8443;
  settings.knownSystems = {known};
  saveClientSettings(settings);
  auto& c = make(fixedServices(), "10.0.0.5", 8443);
  EXPECT_EQ(c.savedSourcesScope(&hint), "host:10.0.0.5:8443") << "a known system's id names no list";
  EXPECT_EQ(hint, "10.0.0.5:8443");
  SourceConfig config;
  config.systemId = "S1";
  c.setSourceConfig(config);
  EXPECT_EQ(c.savedSourcesScope(&hint), "host:10.0.0.5:8443") << "nor does the id the wall names";

  // Every spelling of an address is its one form.
  const struct {
    const char* given;
    int port;
    const char* scope;
  } spellings[] = {
      {"Wall.LAN.", 8443, "host:wall.lan:8443"},
      {"[::1]", 9443, "host:::1:9443"},
      {"[0:0::1]", 9443, "host:::1:9443"},
      {"[::ffff:127.0.0.1]", 8443, "host:127.0.0.1:8443"},
      {"127.1", 8443, "host:127.0.0.1:8443"},
  };
  for (const auto& s : spellings) {
    EXPECT_EQ(make(fixedServices(), s.given, s.port).savedSourcesScope(), s.scope) << s.given;
    EXPECT_EQ(addressScope(s.given, s.port), s.scope) << s.given;
  }
  EXPECT_FALSE(isSystemIdScope("host:127.0.0.1:8443"));
  EXPECT_FALSE(isSystemIdScope("local"));
  EXPECT_TRUE(isSystemIdScope("test-wall-0001"));
}

}  // namespace
}  // namespace halvit
