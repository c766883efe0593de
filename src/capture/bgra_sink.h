#pragma once
// Feeds a consumer that understands only BGRA (stills, previews, headless
// streaming) from any capture: BGRA frames pass straight through, NV12 frames
// are converted first. Native and pre-encoded frames are not wired.
#include "capture/capture.h"

namespace halvit {

// Installs the BGRA and NV12 callbacks on `capture`, each with its own copy of
// `sink`; an empty sink installs nothing. The sink runs on the capture's
// delivery thread; for converted frames it runs with the wiring's lock held
// and must not wait for another frame of the same capture.
void wireBgraSink(ICapture& capture, BgraFrameCallback sink);

}  // namespace halvit
