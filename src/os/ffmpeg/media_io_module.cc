// The loadable media module: every FFmpeg call of the program. Built as its
// own shared object (halvit-media-io.so), linked against FFmpeg and nothing
// of ours but header-only types (media_io.h).
#include "os/ffmpeg/ffmpeg_h264_decoder.h"
#include "os/ffmpeg/ffmpeg_media_reader.h"
#include "os/ffmpeg/ffmpeg_mp4_writer.h"
#include "os/media_io.h"

namespace halvit::os {
namespace {

const MediaIoModule kModule{&initFfmpegLibrary, &openFfmpegMediaReader, &createFfmpegMp4Writer,
                            &makeFfmpegH264Decoder};

}  // namespace
}  // namespace halvit::os

extern "C" __attribute__((visibility("default"))) const halvit::os::MediaIoModule* halvit_media_io_module_6() {
  return &halvit::os::kModule;
}
