/*
 * Replaces the reported fields together and copies the record out under the same mutex, so a
 * snapshot never mixes two reports.
 */
#include "encode/encoder_selection.h"

namespace halvit {

void EncoderSelection::report(const std::string& newKind, const std::string& newName,
                              const std::string& newImplementation, const std::string& newCodec,
                              bool newHardware, bool newZeroCopy, bool newAsRequested) {
  std::lock_guard<std::mutex> lock(mutex);
  kind = newKind;
  name = newName;
  implementation = newImplementation;
  codec = newCodec;
  hardware = newHardware;
  zeroCopy = newZeroCopy;
  asRequested = newAsRequested;
}

// Takes no lock here: report locks the mutex, which is not recursive.
void EncoderSelection::reset() { report({}, {}, {}, {}, false, false, true); }

void EncoderSelection::setRequested(const std::string& preference) {
  std::lock_guard<std::mutex> lock(mutex);
  requested = preference;
}

EncoderSelection::Snapshot EncoderSelection::snapshot() const {
  std::lock_guard<std::mutex> lock(mutex);
  // Filled by position, so the order must follow Snapshot's declaration; two swapped strings would
  // still compile.
  return {requested, kind, name, implementation, codec, hardware, zeroCopy, asRequested};
}

}  // namespace halvit
