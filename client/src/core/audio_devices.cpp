/*
 * Picks audio devices and opens the session's capture and playback streams. Opening a stream runs
 * prepare_stream (find_device, then choose_stream_settings, then a log line), then
 * build_with_fallback, which tries the fixed buffer size and then the layer's default. Each
 * stream's callback holds a shared_ptr to its callback state. For capture, that state owns the
 * producer ends of two new sample rings, whose consumer ends go into SessionShared only after the
 * stream is built.
 */
#include "core/audio_devices.h"

#include <cstdio>
#include <cstdlib>

#include "core/capture.h"
#include "core/playback.h"
#include "core/session_shared.h"
#include "core/text_case.h"

namespace ondara {

const char* kind_text(DeviceKind kind) { return kind == DeviceKind::input ? "input" : "output"; }

std::string BufferRequest::to_string() const {
  // Gives the log line its buffer text, e.g. "Fixed(128)" or "Default".
  return fixed_frames ? "Fixed(" + std::to_string(*fixed_frames) + ")" : "Default";
}

std::vector<std::string> list_device_names(AudioHost& host, DeviceKind kind) {
  std::vector<std::string> names;
  auto devices = host.devices(kind);
  if (!devices) return names;
  for (const auto& device : *devices) {
    auto name = device->name();
    auto ranges = device->config_ranges(kind);
    // Skips devices whose name or configurations cannot be read, or that report none.
    if (name && ranges && !ranges->empty()) names.push_back(*name);
  }
  return names;
}

Result<DevicePtr> find_device(AudioHost& host, DeviceKind kind, const std::optional<std::string>& name) {
  // Enumeration runs even when the default is wanted, so an enumeration error is reported in
  // either case.
  auto devices = host.devices(kind);
  if (!devices) return devices.error();
  if (!name) {
    if (auto device = host.default_device(kind)) return device;
    return make_error(std::string("no default ") + kind_text(kind) + " device");
  }
  const std::string wanted = to_lower_utf8(*name);
  for (const auto& device : *devices) {
    // An unreadable name counts as empty. An empty request matches the first enumerated device,
    // since every string contains "".
    if (to_lower_utf8(device->name().value_or("")).find(wanted) != std::string::npos) return device;
  }
  return make_error(std::string("no ") + kind_text(kind) + " device matching " + wanted + " (try --list-devices)");
}

Result<StreamSettings> choose_stream_settings(const AudioDevice& device, DeviceKind kind, std::uint32_t buffer_frames) {
  auto ranges = device.config_ranges(kind);
  if (!ranges) return ranges.error();
  const ConfigRange* best = nullptr;
  // Example: ranges of 1, 8 and 2 channels give distances 1, 6 and 0, so the 2-channel range is
  // chosen. The strict < keeps the first of equal distances.
  const auto distance = [](const ConfigRange& r) { return std::abs(static_cast<int>(r.channels) - 2); };
  for (const auto& range : *ranges) {
    const bool usable = range.format == SampleFormat::f32 && range.min_rate <= sample_rate_hz &&
                        range.max_rate >= sample_rate_hz;
    if (usable && (best == nullptr || distance(range) < distance(*best))) best = &range;
  }
  if (best == nullptr) {
    return make_error("device " + device.name().value_or("") +
                      " has no f32/48kHz config \u2014 set the device sample rate to 48000 Hz");
  }
  // The stream always runs at 48000 Hz with the chosen range's channel count; the range's own rate
  // bounds only decide whether it is usable.
  return StreamSettings{best->channels, sample_rate_hz, BufferRequest::fixed(buffer_frames)};
}

namespace {

// Finds the device and its settings, and writes the stream's log line.
Result<std::pair<DevicePtr, StreamSettings>> prepare_stream(AudioHost& host, SessionShared& shared, DeviceKind kind,
                                                            const std::optional<std::string>& name) {
  auto device = find_device(host, kind, name);
  if (!device) return device.error();
  auto settings = choose_stream_settings(**device, kind, shared.config.buffer_frames);
  if (!settings) return make_error(std::string(kind_text(kind)) + ": " + settings.error().text());
  // "input " is padded to the length of "output" so the two log lines line up as "input : ..." and
  // "output: ...".
  const char* prefix = kind == DeviceKind::input ? "input " : "output";
  log_line(shared, std::string(prefix) + ": " + (*device)->name().value_or("") + " (" +
                       std::to_string(settings->channels) + " ch, " + std::to_string(settings->sample_rate) +
                       " Hz, buffer " + settings->buffer.to_string() + ")");
  return std::pair{*device, *settings};
}

// Builds with the fixed buffer request, then once more with the layer's default size.
template <class Build>
Result<std::unique_ptr<AudioStream>> build_with_fallback(StreamSettings settings, const char* context, Build build) {
  // settings is a copy, so switching to the default size does not reach the caller. The first
  // attempt's error is dropped, and only the second one's is wrapped with the context.
  auto stream = build(settings);
  if (stream) return stream;
  settings.buffer = BufferRequest::default_size();
  stream = build(settings);
  if (stream) return stream;
  return wrap_error(context, stream.error());
}

}  // namespace

Result<std::unique_ptr<AudioStream>> open_input_stream(AudioHost& host, const std::shared_ptr<SessionShared>& shared,
                                                       const std::optional<std::string>& name) {
  auto prepared = prepare_stream(host, *shared, DeviceKind::input, name);
  if (!prepared) return prepared.error();
  const DevicePtr device = prepared->first;
  const StreamSettings settings = prepared->second;

  // Each open makes fresh rings of 96000 and 9600 samples. The producers move into the callback
  // state, and the consumers stay here until the stream is built.
  auto [capture_producer, capture_consumer] = make_sample_ring(capture_ring_samples);
  auto [monitor_producer, monitor_consumer] = make_sample_ring(monitor_ring_samples);
  auto state = std::make_shared<CaptureCallbackState>(settings.channels, std::move(capture_producer),
                                                      std::move(monitor_producer), shared);
  auto stream = build_with_fallback(settings, "build input stream", [&](const StreamSettings& s) {
    return host.build_input_stream(
        *device, s, [state](std::span<const float> samples) { capture_callback(*state, samples); },
        [](const std::string& error) { std::fprintf(stderr, "audio input error: %s\n", error.c_str()); });
  });
  if (!stream) return stream;

  // Installed last, so a failed open leaves the running stream's rings in place.
  shared->capture_ring.set(std::move(capture_consumer));
  shared->monitor_ring.set(std::move(monitor_consumer));
  return stream;
}

Result<std::unique_ptr<AudioStream>> open_output_stream(AudioHost& host, const std::shared_ptr<SessionShared>& shared,
                                                        const std::optional<std::string>& name) {
  auto prepared = prepare_stream(host, *shared, DeviceKind::output, name);
  if (!prepared) return prepared.error();
  const DevicePtr device = prepared->first;
  const StreamSettings settings = prepared->second;

  // The callback lambda copies the shared_ptr, so the state lives as long as the stream holds the
  // callback.
  auto state = std::make_shared<PlaybackCallbackState>(shared, settings.channels);
  return build_with_fallback(settings, "build output stream", [&](const StreamSettings& s) {
    return host.build_output_stream(
        *device, s, [state](std::span<float> samples) { playback_callback(*state, samples); },
        [](const std::string& error) { std::fprintf(stderr, "audio stream error: %s\n", error.c_str()); });
  });
}

}  // namespace ondara
