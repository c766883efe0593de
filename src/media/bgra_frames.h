#pragma once
// Copies and small transforms of 32-bit BGRA pictures. Pure functions.
#include <cstddef>
#include <cstdint>
#include <vector>

namespace halvit {

// Copies `rows` rows of `rowBytes` bytes, `pitch` bytes apart in a source of
// `sourceSize` bytes, into `out` packed tightly. False, and `out` empty, when
// the pitch is shorter than a row or the source does not hold every row.
bool copyPackedRows(const std::uint8_t* source, std::size_t sourceSize, std::ptrdiff_t pitch,
                    std::size_t rowBytes, int rows, std::vector<std::uint8_t>& out);

// Nearest-neighbour shrink so the longer side is at most `maxSide` (never
// enlarged). The picture is tight BGRA; width and height are updated.
std::vector<std::uint8_t> scaleToFitNearest(const std::vector<std::uint8_t>& bgra, int& width,
                                            int& height, int maxSide);

// Turns a tight BGRA picture clockwise by 90, 180 or 270 degrees (others
// leave it as it is), then mirrors it left to right when `mirror` is set;
// width and height are updated.
std::vector<std::uint8_t> rotateBgra(const std::vector<std::uint8_t>& bgra, int& width,
                                     int& height, int degrees, bool mirror = false);

}  // namespace halvit
