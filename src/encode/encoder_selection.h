#pragma once
// Which encoder really encodes a stream, and whether that is what the stream
// asked for. The stream's maker sets `requested`; whatever encoder the factory
// makes reports itself here (the last writer wins); statistics, the UI and
// the encoder test copy it out. Always held by std::shared_ptr.
//
// Threads: written from encoder threads, read from anywhere; every member is
// guarded by `mutex`.
#include <mutex>
#include <string>

namespace halvit {

class EncoderSelection {
 public:
  // One consistent copy of the record.
  struct Snapshot {
    std::string requested;
    std::string kind;
    std::string name;
    std::string implementation;
    std::string codec;
    bool hardware = false;
    bool zeroCopy = false;
    bool asRequested = true;
  };

  void report(const std::string& kind, const std::string& name,
              const std::string& implementation, const std::string& codec, bool hardware,
              bool zeroCopy, bool asRequested);
  // Back to "nothing encodes"; `requested` stays.
  void reset();
  void setRequested(const std::string& preference);
  Snapshot snapshot() const;

  mutable std::mutex mutex;
  std::string requested;       // the stream's encoder preference
  std::string kind;            // "software", "passthrough" or an encoder device id
  std::string name;            // display name of what encodes
  std::string implementation;  // which implementation encodes
  std::string codec;           // upper-case codec name
  bool hardware = false;
  bool zeroCopy = false;  // frames reach the encoder without system memory
  bool asRequested = true;
};

}  // namespace halvit
