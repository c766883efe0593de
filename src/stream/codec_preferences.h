#pragma once
// The order in which the offer lists the sender's video codecs: the
// requested codec first, then VP9, AV1, H264, VP8, then everything else the
// library offers (retransmission, redundancy and error-correction entries
// among them). A locked codec that this build can encode leaves only its own
// entries and those auxiliary ones. Works on codec names so it can be tested
// without a peer connection.
#include <cstddef>
#include <string>
#include <vector>

namespace halvit {

struct CodecOrder {
  std::string requested;             // upper case; "VP9" for "" and "AUTO"
  bool available = false;            // the capabilities hold the requested codec
  bool locked = false;               // locked and available: nothing but it is offered
  std::vector<std::size_t> indices;  // into the capability list, in offer order
};

// "" and "auto" (any case) become "VP9"; anything else upper-cased.
std::string requestedVideoCodec(const std::string& codec);

// `names`: the sender's video capabilities by name, in the library's order.
CodecOrder orderVideoCodecs(const std::vector<std::string>& names, const std::string& codec,
                            bool codecLocked);

// True for "rtx", "red", "ulpfec" and "flexfec-03": entries that travel with
// any codec.
bool isAuxiliaryCodec(const std::string& name);

}  // namespace halvit
