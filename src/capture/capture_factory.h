#pragma once
// Which capture back-end serves a source, and building it. The capability
// probe runs once per process; from then on displays and windows go to
// WgcCapture where the X server offers window capture (Composite and
// Damage), and displays otherwise to a fallback capture that tries the
// shared-memory back-end and then plain GetImage. None of the functions here
// starts what it returns.
#include <memory>
#include <string>

#include "capture/capture.h"
#include "capture/display_enumeration.h"

namespace halvit {

struct CaptureCapabilities {
  bool displayCapture = true;
  bool windowCapture = false;
  std::string displayBackend;  // "wgc" or "dxgi-duplication"
  std::string windowReason;    // empty when windowCapture
  std::string osDescription;
};

// What a back-end id reads as in texts: the X11 facility that does the work
// ("wgc": "X11 Composite", "dxgi-duplication": "X11 XShm", "gdi": "X11
// GetImage"); the ids stay as they are for callers that compare them.
std::string captureBackendText(const std::string& backend);

// The cached record; the first call probes (thread-safe).
const CaptureCapabilities& captureCapabilities();
// Probes afresh and emits "capture.capabilities".
CaptureCapabilities probeCaptureCapabilities();
// "NAME version VERSION_ID (build <kernel release>)" from /etc/os-release
// and uname; empty when os-release cannot be read.
std::string describeWindowsVersion();
// The same from a given os-release file and kernel release (tests).
std::string describeOsVersion(const std::string& osReleasePath, const std::string& kernelRelease);
// Whether frames of captured items can be had (the Damage extension); on
// failure `hrText` says why.
bool probeCaptureItemInterop(std::string& hrText);
// One KEY=value of an os-release file, quotes removed; "" when missing.
std::string readOsReleaseText(const std::string& path, const std::string& key);

// Never empty.
std::unique_ptr<ICapture> createDisplayCapture(int outputIndex, bool cursor, int fps);
// Empty (after one "capture.unsupported") when window capture is unavailable.
std::unique_ptr<ICapture> createWindowCapture(WindowHandle hwnd, bool cursor, int fps);
// A camera or capture card by its path; never empty (a missing device fails
// its start).
std::unique_ptr<ICapture> createDeviceCapture(const std::string& devicePath,
                                              const DeviceMode& mode, int fps);
// The display back-end used where window capture is unavailable: XShm first,
// plain GetImage when that cannot start.
std::unique_ptr<ICapture> createFallbackDisplayCapture(int outputIndex, bool cursor, int fps);

std::unique_ptr<IAudioSource> createSystemLoopback();
std::unique_ptr<IAudioSource> createAudioDeviceCapture(const std::string& endpointId);
// Empty for a null or vanished window or one whose process is unknown.
std::unique_ptr<IAudioSource> createProcessLoopback(WindowHandle hwnd);

void bringWindowToFront(WindowHandle hwnd);
// The window's frame in root coordinates; false for a null or vanished window.
bool windowScreenRect(WindowHandle hwnd, int& x, int& y, int& width, int& height);

}  // namespace halvit
