#pragma once
// The changes of size a file's decoded pictures make, as every mode that
// decodes them says them: each from the size before it, once for each pair
// of sizes (a stream that switches back and forth says each switch once),
// and whether the new size fills the frame the first one set (the same
// shape) or keeps its shape with black around it, as the reader places it.
// A file whose every picture has a size of its own says its first
// kMaxSaid changes, not thousands.
#include <algorithm>
#include <cstddef>
#include <optional>
#include <set>
#include <tuple>

#include "os/picture_geometry.h"

namespace halvit {

class PictureSizeChanges {
 public:
  static constexpr std::size_t kMaxSaid = 16;

  struct Change {
    int fromWidth = 0;
    int fromHeight = 0;
    int toWidth = 0;
    int toHeight = 0;
    bool fills = false;
  };

  // Later pictures are placed in a decoded frame of `decodeWidth` x
  // `decodeHeight`, their pixels of shape `aspectNum`:`aspectDen`.
  PictureSizeChanges(int decodeWidth, int decodeHeight, int aspectNum, int aspectDen)
      : decodeWidth_(decodeWidth),
        decodeHeight_(decodeHeight),
        aspectNum_(aspectNum),
        aspectDen_(aspectDen) {}

  // A decoded picture of this stored size: the change it makes that was not
  // said before, if any.
  std::optional<Change> next(int storedWidth, int storedHeight) {
    if (storedWidth <= 0 || storedHeight <= 0) return std::nullopt;
    const int fromWidth = width_;
    const int fromHeight = height_;
    width_ = storedWidth;
    height_ = storedHeight;
    if (fromWidth == 0 || (fromWidth == storedWidth && fromHeight == storedHeight) ||
        said_.size() >= kMaxSaid ||
        !said_.insert({fromWidth, fromHeight, storedWidth, storedHeight}).second)
      return std::nullopt;
    const os::PictureInFrame placed = os::placeInFrame(storedWidth, storedHeight, aspectNum_,
                                                       aspectDen_, decodeWidth_, decodeHeight_);
    return Change{fromWidth, fromHeight, storedWidth, storedHeight,
                  placed.width >= decodeWidth_ && placed.height >= decodeHeight_};
  }

 private:
  int decodeWidth_;
  int decodeHeight_;
  int aspectNum_;
  int aspectDen_;
  int width_ = 0;  // the last picture's stored size
  int height_ = 0;
  std::set<std::tuple<int, int, int, int>> said_;
};

}  // namespace halvit
