#pragma once
// The one rule every reader of a file's units follows on damage, as players
// do: a unit that fails as damaged data is left out and reading goes on past
// it (the reader keeps the account of what was lost); only a long run of
// them, or a failure of another kind, ends what reads the track.
#include "os/media_reader.h"

namespace halvit {

class DamagedUnits {
 public:
  // Damaged units in a row after which the rest counts as lost.
  static constexpr int kMaxInARow = 200;

  // After a failed read: true when the unit is left out and reading goes on.
  bool skip(const os::MediaReader& reader) {
    return reader.lastError() == os::MF_E_INVALIDREQUEST && ++inARow_ <= kMaxInARow;
  }
  // After a unit was read.
  void read() { inARow_ = 0; }

 private:
  int inARow_ = 0;
};

}  // namespace halvit
