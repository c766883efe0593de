/*
 * Runs one discovery and turns its result into a text report, then into an exit code. runDiscover
 * reads the stored site key, hands it to the discovery client and prints what discoverReport
 * returns. The report is built as one string without printing, from the counters to the hints for
 * an empty result and then the systems found. Text that came from the network passes through
 * printableText on its way in.
 */
#include "ui-host/discover_mode.h"

#include <cstdio>

#include "diagnostics/printable_text.h"
#include "wall/discovery_client.h"
#include "wall/discovery_merge.h"
#include "wall/host_port.h"
#include "wall/protected_files.h"

namespace halvit {
namespace {

// For a paired system the validity of the signature decides. For an unpaired one the text says
// just whether a signature is there, and makes no claim that it was verified.
std::string trustText(const DiscoveredSystem& s) {
  if (s.paired)
    return s.signatureValid ? "paired, signature verified" : "PAIRED BUT UNVERIFIED - do not enter a PIN";
  return s.signaturePresent ? "not paired yet (offer is signed)" : "not paired, offer unsigned";
}

}  // namespace

std::string discoverReport(const DiscoveryResult& r, bool siteKeySent) {
  std::string out;
  out += "probes sent: " + std::to_string(r.probesSent) + " across " + std::to_string(r.interfaces) +
         " interface(s)\n";
  out += std::string("site key   : ") +
         (siteKeySent ? "sent with every probe" : "none stored (a \"quiet\" system will not answer)") + "\n";
  out += "offers: " + std::to_string(r.offersReceived) + " received, " + std::to_string(r.offersRejected) +
         " rejected\n";
  // The reasons are listed only when something was rejected, so an ordinary run stays short.
  if (r.offersRejected > 0)
    out += "rejected   : " + std::to_string(r.rejectedMalformed) + " not an offer, " +
           std::to_string(r.rejectedOversized) + " too large, " +
           std::to_string(r.rejectedOtherRun) + " for another probe\n";
  if (r.wallsLeftOut > 0) {
    // A count that has reached the bound is shown as a minimum: there may have been more walls
    // than were counted.
    const bool atBound = r.wallsLeftOut >= static_cast<int>(kMaxDiscoveryWallsLeftOut);
    out += "left out   : " + std::string(atBound ? "at least " : "") + std::to_string(r.wallsLeftOut) +
           " more wall(s) answered; a run lists the first " + std::to_string(kMaxDiscoveryWalls) + "\n";
  }
  // An error does not end the report; systems that were found all the same are still listed below.
  if (!r.error.empty()) out += "error: " + printableText(r.error) + "\n";
  if (r.systems.empty() && r.offersRejected > 0) {
    // Something answered: the network carries discovery, the answers were unusable.
    out +=
        "\nAnswers came back, but none was a usable offer for this probe.\n"
        "A wall whose discovery answers are broken or of another format, or a\n"
        "replayed old answer, looks like this: check the wall's version, or enter\n"
        "its address by hand.\n";
  } else if (r.systems.empty()) {
    // Reached when no system was found and no offer was rejected either, so the advice is about
    // the network and not about the wall's version.
    out +=
        "\nNo Halvit Deck systems answered.\nDiscovery only reaches the local subnet, and many corporate\n"
        "Wi-Fi networks drop it. Enter the wall's address by hand instead.\n";
    // The hint depends on whether a key was sent, because silence has a different likely cause in
    // each case: a wrong key, or a missing one.
    out += siteKeySent ? "A site key was sent. A wrong key looks exactly like this,\n"
                         "so it is worth re-checking with the wall's operator.\n"
                       : "If the wall's discovery is set to \"quiet\" it answers only\n"
                         "clients holding its site key - set one on the login screen.\n";
  }
  // Every text of an offer comes from whoever answered: escaped, so none
  // can clear the terminal or paint over the trust line.
  for (const auto& s : r.systems) {
    out += "\n" + printableText(s.displayName()) + "\n";
    out += "  systemId   : " + printableText(s.systemId) + "\n";
    out += "  connect to : " + printableText(s.baseUrl()) + "\n";
    // The public address is not signed: shown, but a verified wall is not reached through it.
    if (s.verified() && !s.publicUrl.empty())
      out += "  public URL : " + printableText(s.publicUrl) + " (unsigned, not used)\n";
    out += "  status     : " + printableText(s.status) + "\n";
    out += "  trust      : " + trustText(s) + "\n";
    if (s.duplicateIdConflict) out += "  WARNING    : two machines are claiming this system ID\n";
    // An endpoint that cannot be reached from here is listed with a mark instead of being left
    // out, so the reader can see that the wall did offer it.
    for (const auto& e : s.endpoints) {
      // As --signal and --host take it: an IPv6 address in brackets.
      out += "  address    : " + printableText(urlHost(e.host)) + ":" + std::to_string(e.port) +
             (e.loopback ? "  [this machine]" : "") + (e.routable ? "" : "  [NOT ROUTABLE from here]") + "\n";
    }
  }
  return out;
}

int runDiscover() {
  // An empty string is taken as "no key stored". The report is told whether there was a key, not
  // the key itself.
  const std::string siteKey = readProtectedFile(kSiteKeyFileName);
  const DiscoveryResult result = DiscoveryClient::discover(0, "", siteKey);
  // fputs writes the report as it is, so a "%" in a wall's name has no effect.
  std::fputs(discoverReport(result, !siteKey.empty()).c_str(), stdout);
  std::fflush(stdout);
  // Only the list of systems counts: a run whose offers were all rejected ends with 1, and a run
  // that found a wall ends with 0 even if it also reports an error.
  return result.systems.empty() ? 1 : 0;
}

}  // namespace halvit
