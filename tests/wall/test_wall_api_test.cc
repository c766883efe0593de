// The test wall's API on its own terms, checked with the bare HTTPS client:
// the session cookie rule and the identity key that signs discovery offers.
#include "wall/test_wall_api.h"

#include <openssl/evp.h>

#include <gtest/gtest.h>

#include "diagnostics/cert_pin_store.h"
#include "diagnostics/http_client.h"

namespace halvit::test {
namespace {

std::string decodeBase64(std::string text) {
  // Maps the URL-safe alphabet back to the standard one and restores the padding, since
  // EVP_DecodeBlock takes only whole groups of 4 characters. Both encodings can therefore go
  // through this one helper.
  for (char& c : text) c = c == '-' ? '+' : c == '_' ? '/' : c;
  while (text.size() % 4) text += '=';
  std::string out(text.size(), '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(text.data()),
                                static_cast<int>(text.size()));
  if (n < 0) return {};
  // EVP_DecodeBlock counts padding as zero bytes: the 44 characters of a 32-byte key decode to 33,
  // and the one "=" found here brings that down to 32.
  std::size_t pad = 0;
  while (pad < 2 && text[text.size() - 1 - pad] == '=') ++pad;
  out.resize(static_cast<std::size_t>(n) - pad);
  return out;
}

TEST(TestWallApiTest, SessionNeedsExactlyOneCookieWithAnIssuedToken) {
  setCertPinStore(nullptr);
  TestWallApi wall;
  const std::string base = "https://127.0.0.1:" + std::to_string(wall.port());
  const HttpResponse signIn = httpRequest(
      "POST", base + "/api/source-auth", {}, R"({"clientId":"c","clientLabel":"l","pin":"4321"})", 0);
  ASSERT_EQ(signIn.status, 200);
  const std::string token = nlohmann::json::parse(signIn.body).at("token");

  // Each 401 case breaks one part of the rule: no cookie at all, a wrong cookie name, a token with
  // one character too many, the right cookie sent twice, and a valid token in a different header.
  const struct {
    std::vector<std::string> headers;
    int status;
  } cases[] = {
      {{"Cookie: halvit_session=" + token}, 200},
      {{}, 401},
      {{"Cookie: other=" + token}, 401},
      {{"Cookie: halvit_session=" + token + "x"}, 401},
      {{"Cookie: halvit_session=" + token, "Cookie: halvit_session=" + token}, 401},
      {{"Authorization: Bearer " + token}, 401},
  };
  for (const auto& c : cases) {
    const HttpResponse r = httpRequest("GET", base + "/api/source-session", c.headers, {}, 0);
    EXPECT_EQ(r.status, c.status) << (c.headers.empty() ? "no header" : c.headers[0]);
  }
}

TEST(TestWallApiTest, OffersSignedWithTheKeyItServes) {
  TestWallApi wall;
  const std::string standard = wall.discoveryPubKey(false);
  const std::string urlSafe = wall.discoveryPubKey(true);
  // 32 bytes fill 11 groups of 4 characters, the last ending in one "=", which the URL-safe form
  // leaves out.
  EXPECT_EQ(standard.size(), 44u);
  EXPECT_EQ(urlSafe.size(), 43u);
  const std::string raw = decodeBase64(standard);
  ASSERT_EQ(raw.size(), 32u);
  EXPECT_EQ(decodeBase64(urlSafe), raw);

  const std::string message = "hdp1\nnonce\ntest-wall-0001\n\n127.0.0.1\n8443";
  const std::string sig = decodeBase64(wall.sign(message));
  ASSERT_EQ(sig.size(), 64u);
  // The verifying key is built only from the bytes the wall serves, so a passing check proves that
  // the published key belongs to the one that signs.
  EVP_PKEY* key = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                              reinterpret_cast<const unsigned char*>(raw.data()), 32);
  ASSERT_NE(key, nullptr);
  // A context serves one verification, so each call makes its own. As in signing, no digest is
  // named for Ed25519.
  auto verify = [&](const std::string& m) {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    const bool ok = EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, key) == 1 &&
                    EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                                     reinterpret_cast<const unsigned char*>(m.data()), m.size()) == 1;
    EVP_MD_CTX_free(ctx);
    return ok;
  };
  EXPECT_TRUE(verify(message));
  // The extra character turns the final 8443 into 84430; without this check, a verify that
  // accepted everything would pass the test.
  EXPECT_FALSE(verify(message + "0"));
  EVP_PKEY_free(key);
}

}  // namespace
}  // namespace halvit::test
