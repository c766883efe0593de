#pragma once
// A wall's discovery side on loopback: a UDP socket on a 127.x address that
// answers every probe to the address and port it came from, with an offer
// for the probe's nonce, signed with a TestWallApi's identity key when one
// is given. The answer can be scripted (unsigned, forged, wrong nonce, any
// bytes), and every probe is recorded byte for byte.
//
// Bind it only to 127.0.0.0/8: discovery tests never leave the machine.
// Any thread may call any member; the answer runs on the wall's own thread.
#include <chrono>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace halvit::test {

class TestWallApi;

class TestDiscoveryWall {
 public:
  struct Options {
    std::string address = "127.0.0.2";  // where probes arrive
    int port = 0;                       // 0: the kernel picks one
    std::string systemId = "test-wall-0001";
    std::string systemName = "Lobby";
    std::string site = "HQ";
    std::string hostname = "wall-a";
    std::string host = "127.0.0.1";  // the API's address announced in offers
    int apiPort = 8443;
    std::string certSha256;
    const TestWallApi* signer = nullptr;  // signs offers with its identity key
  };
  // The datagrams sent back for one probe; `offer` is the wall's own answer.
  using Answer =
      std::function<std::vector<std::string>(const nlohmann::json& probe, const nlohmann::json& offer)>;

  explicit TestDiscoveryWall(Options options);
  ~TestDiscoveryWall();
  TestDiscoveryWall(const TestDiscoveryWall&) = delete;
  TestDiscoveryWall& operator=(const TestDiscoveryWall&) = delete;

  bool listening() const;
  int port() const;
  void setAnswer(Answer answer);
  // The wall's offer for `nonce`: every field of the options, "sig" when it
  // has a signer.
  nlohmann::json offer(const std::string& nonce) const;
  // The signature of the offer's signed text, as the signer makes it.
  std::string signatureFor(const nlohmann::json& offer) const;
  std::vector<std::string> probes() const;
  bool waitForProbes(std::size_t count, std::chrono::milliseconds timeout) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace halvit::test
