/*
 * Forwards a sink writer's calls to a backend made by the media module. create() takes a reference
 * to an optional device manager, loads the module and asks it for a writer; an object exists only
 * once all that has succeeded, so the other methods use the backend without a check. With a device
 * manager, the backend is also given a callback that uploads a frame to the manager's device and
 * reports that device's state.
 */
#include "os/mp4_sink_writer.h"

#include <utility>

#include "os/media_io_loader.h"
#include "os/picture_geometry.h"

namespace halvit::os {

namespace {

// Puts one NV12 frame into a texture of the manager's device.
HRESULT uploadToDevice(DxgiDeviceManager& manager, const MediaSample& sample) {
  const ComPtr<D3D11Device> device = manager.device();
  if (!device) return E_UNEXPECTED;
  if (const HRESULT hr = device->GetDeviceRemovedReason(); failed(hr)) return hr;
  D3D11Texture2DDesc desc;
  desc.width = sample.width;
  desc.height = sample.height;
  desc.format = DXGI_FORMAT_NV12;
  desc.bindFlags = D3D11_BIND_SHADER_RESOURCE;
  ComPtr<D3D11Texture2D> texture;
  if (const HRESULT hr = device->CreateTexture2D(desc, &texture); failed(hr)) return hr;
  // UpdateSubresource takes one pointer and one row pitch, so both planes must share a stride and
  // lie back to back: with stride 2048 and height 1080, chroma must start at byte 2211840. The
  // texture is released on return; the caller gets just the HRESULT.
  if (nv12Fits(sample.width, sample.height, sample.stride, sample.uvStride, sample.uvOffset,
               sample.data.size()) &&
      sample.uvStride == sample.stride &&
      sample.uvOffset == static_cast<std::size_t>(sample.stride) * sample.height)
    device->GetImmediateContext()->UpdateSubresource(texture.get(), sample.data.data(),
                                                     static_cast<std::uint32_t>(sample.stride));
  // UpdateSubresource returns no result, so a device lost during the copy shows up here.
  return device->GetDeviceRemovedReason();
}

}  // namespace

struct Mp4SinkWriter::State {
  ComPtr<DxgiDeviceManager> manager;
  // After the manager, so it ends before the device its uploads use.
  std::unique_ptr<Mp4WriterBackend> backend;
};

Mp4SinkWriter::Mp4SinkWriter(std::unique_ptr<State> state) : state_(std::move(state)) {}

// Defined here because destroying the unique_ptr needs State complete, and the header only
// declares it.
Mp4SinkWriter::~Mp4SinkWriter() = default;

HRESULT Mp4SinkWriter::create(const std::string& path, const SinkWriterAttributes& attributes,
                              std::unique_ptr<Mp4SinkWriter>& out) {
  out.reset();
  auto state = std::make_unique<State>();
  Mp4WriterSetup setup;
  setup.hardwareTransforms = attributes.hardwareTransforms;
  if (attributes.deviceManager) {
    state->manager = ComPtr<DxgiDeviceManager>::share(attributes.deviceManager);
    const HRESULT hr = state->manager->deviceState();
    if (failed(hr)) return hr;
    // The raw pointer stays valid because State holds the reference and destroys the backend,
    // which may keep this callback, first.
    setup.upload = [manager = state->manager.get()](const MediaSample& sample) {
      return uploadToDevice(*manager, sample);
    };
  }
  // Without the module no encoder is there to write the file with.
  const MediaIoModule* module = loadMediaIoModule(nullptr);
  if (!module) return MF_E_TOPO_CODEC_NOT_FOUND;
  const HRESULT hr = module->createWriter(path, std::move(setup), state->backend);
  if (failed(hr)) return hr;
  // The constructor is private, so make_unique cannot reach it.
  out.reset(new Mp4SinkWriter(std::move(state)));
  return S_OK;
}

HRESULT Mp4SinkWriter::AddVideoStream(const H264OutputType& type, int* index) {
  return state_->backend->AddVideoStream(type, index);
}

HRESULT Mp4SinkWriter::SetVideoInputType(int index, const Nv12InputType& input,
                                         const H264EncodingParameters& parameters) {
  return state_->backend->SetVideoInputType(index, input, parameters);
}

HRESULT Mp4SinkWriter::SetVideoCodecValue(int index, bool gop, std::uint32_t value) {
  return state_->backend->SetVideoCodecValue(index, gop, value);
}

HRESULT Mp4SinkWriter::AddAudioStream(const AacOutputType& type, int* index) {
  return state_->backend->AddAudioStream(type, index);
}

HRESULT Mp4SinkWriter::SetAudioInputType(int index, int sampleRate, int channels) {
  return state_->backend->SetAudioInputType(index, sampleRate, channels);
}

HRESULT Mp4SinkWriter::BeginWriting() { return state_->backend->BeginWriting(); }

HRESULT Mp4SinkWriter::WriteSample(int index, const MediaSample& sample, std::int64_t timeHns,
                                   std::int64_t durationHns) {
  return state_->backend->WriteSample(index, sample, timeHns, durationHns);
}

HRESULT Mp4SinkWriter::SendStreamTick(int index, std::int64_t timeHns) {
  return state_->backend->SendStreamTick(index, timeHns);
}

HRESULT Mp4SinkWriter::GetStatistics(int index, SinkWriterStatistics* statistics) {
  return state_->backend->GetStatistics(index, statistics);
}

// The destructor makes no such call itself, so the owner calls this to learn whether the file was
// completed.
HRESULT Mp4SinkWriter::Finalize() { return state_->backend->Finalize(); }

std::string Mp4SinkWriter::encoderName(int index) const { return state_->backend->encoderName(index); }

}  // namespace halvit::os
