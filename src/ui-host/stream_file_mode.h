#pragma once
// The file path of the headless "stream" mode: one video file, sent as is
// when the probe allows it (unless "--live"), else decoded and encoded live,
// until the user or the wall stops it. A passthrough stream the link cannot
// carry is restarted once as a live encode.
#include "stream/source_options.h"
#include "ui-host/stream_mode.h"

namespace halvit {

// The session's source settings for `options.file` as the probe found it.
struct VideoFileProbe;
SourceOptions headlessFileSourceOptions(const HeadlessOptions& options,
                                        const VideoFileProbe& probe);

// Exit codes as runHeadless: 0 stopped by the user or the wall, 2 the session
// did not start or the wall ended it with an error, 3 the file is unusable.
int streamVideoFile(const HeadlessOptions& options, const TransportConfig& config);

}  // namespace halvit
