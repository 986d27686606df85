/*
 * An in-memory audio host for tests. Tests add devices, choose defaults and name the devices that
 * should fail at enumeration, build or start. The host records each build, start and drop as a
 * text event such as "build input Mic <buffer>". Each stream adds itself to the host's live list
 * on construction and removes itself on destruction, so tests can find the open stream for a
 * device. The host's mutex guards devices, defaults, events and the live list, and each FakeStream
 * holds a reference to its host.
 */
#include "support/fake_audio_host.h"

#include <algorithm>

namespace ondara::test {

std::optional<std::string> FakeDevice::name() const {
  if (name_unreadable) return std::nullopt;
  return device_name;
}

Result<std::vector<ConfigRange>> FakeDevice::config_ranges(DeviceKind kind) const {
  if (ranges_fail) return make_error("configuration query failed");
  // A device answers only for its own kind: asking an output device for input ranges gives an
  // empty list, not an error.
  const bool of_kind = kind == DeviceKind::input ? is_input : is_output;
  return of_kind ? ranges : std::vector<ConfigRange>{};
}

FakeStream::FakeStream(FakeAudioHost& host, DeviceKind kind_, std::string device_, StreamSettings settings_,
                       InputCallback on_input, OutputCallback on_output, StreamErrorCallback on_error)
    : kind(kind_),
      device(std::move(device_)),
      settings(settings_),
      host_(host),
      on_input_(std::move(on_input)),
      on_output_(std::move(on_output)),
      on_error_(std::move(on_error)) {
  // Registered under the host's lock, the same lock live_streams takes to read the list.
  std::lock_guard lock(host_.mutex_);
  host_.live_.push_back(this);
}

FakeStream::~FakeStream() {
  // The drop event is recorded before the stream leaves the live list.
  host_.record(std::string("drop ") + kind_text(kind) + " " + device);
  std::lock_guard lock(host_.mutex_);
  std::erase(host_.live_, this);
}

MaybeError FakeStream::start() {
  // A failing start records no event and leaves started false.
  if (host_.start_fails.contains(device)) return make_error("start failed on " + device);
  host_.record(std::string("start ") + kind_text(kind) + " " + device);
  started = true;
  return std::nullopt;
}

FakeDevice& FakeAudioHost::add_device(DeviceKind kind, std::string name, std::vector<ConfigRange> ranges) {
  // Each device is shared, so the pointers handed out by devices() and default_device() keep it
  // alive. The returned reference lets a test set failure flags afterwards, and each device is of
  // exactly one kind.
  auto device = std::make_shared<FakeDevice>();
  device->device_name = std::move(name);
  device->is_input = kind == DeviceKind::input;
  device->is_output = kind == DeviceKind::output;
  device->ranges = std::move(ranges);
  std::lock_guard lock(mutex_);
  devices_.push_back(device);
  return *device;
}

void FakeAudioHost::set_default(DeviceKind kind, const std::string& name) {
  std::lock_guard lock(mutex_);
  (kind == DeviceKind::input ? default_input_ : default_output_) = name;
}

std::vector<std::string> FakeAudioHost::events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

std::vector<FakeStream*> FakeAudioHost::live_streams(DeviceKind kind) const {
  std::lock_guard lock(mutex_);
  std::vector<FakeStream*> streams;
  for (auto* stream : live_) {
    if (stream->kind == kind) streams.push_back(stream);
  }
  return streams;
}

FakeStream* FakeAudioHost::live_stream(DeviceKind kind, const std::string& device) const {
  for (auto* stream : live_streams(kind)) {
    if (stream->device == device) return stream;
  }
  return nullptr;
}

Result<std::vector<DevicePtr>> FakeAudioHost::devices(DeviceKind kind) {
  if (enumeration_fails) return make_error("enumeration failed");
  std::lock_guard lock(mutex_);
  std::vector<DevicePtr> found;
  for (const auto& device : devices_) {
    if (kind == DeviceKind::input ? device->is_input : device->is_output) found.push_back(device);
  }
  return found;
}

DevicePtr FakeAudioHost::default_device(DeviceKind kind) {
  std::lock_guard lock(mutex_);
  // An empty default name matches nothing, so an unset default gives nullptr, as does a name with
  // no device of that kind.
  const std::string& wanted = kind == DeviceKind::input ? default_input_ : default_output_;
  for (const auto& device : devices_) {
    const bool of_kind = kind == DeviceKind::input ? device->is_input : device->is_output;
    if (of_kind && !wanted.empty() && device->device_name == wanted) return device;
  }
  return nullptr;
}

Result<std::unique_ptr<AudioStream>> FakeAudioHost::build_input_stream(const AudioDevice& device,
                                                                       const StreamSettings& settings,
                                                                       InputCallback on_data,
                                                                       StreamErrorCallback on_error) {
  return build(DeviceKind::input, device, settings, std::move(on_data), {}, std::move(on_error));
}

Result<std::unique_ptr<AudioStream>> FakeAudioHost::build_output_stream(const AudioDevice& device,
                                                                        const StreamSettings& settings,
                                                                        OutputCallback on_data,
                                                                        StreamErrorCallback on_error) {
  return build(DeviceKind::output, device, settings, {}, std::move(on_data), std::move(on_error));
}

Result<std::unique_ptr<AudioStream>> FakeAudioHost::build(DeviceKind kind, const AudioDevice& device,
                                                          const StreamSettings& settings, InputCallback on_input,
                                                          OutputCallback on_output, StreamErrorCallback on_error) {
  // A device with an unreadable name is built and recorded under the empty name.
  const std::string name = device.name().value_or("");
  // The build is recorded before the failure checks, so failed attempts also appear in events.
  // build_fails is checked first, and fixed_buffer_rejected refuses only settings with a fixed
  // frame count.
  record(std::string("build ") + kind_text(kind) + " " + name + " " + settings.buffer.to_string());
  if (build_fails.contains(name)) return make_error("device unavailable");
  if (settings.buffer.fixed_frames && fixed_buffer_rejected.contains(name)) return make_error("buffer size rejected");
  // An input stream gets an empty output callback, and an output stream an empty input callback.
  return std::unique_ptr<AudioStream>(std::make_unique<FakeStream>(*this, kind, name, settings, std::move(on_input),
                                                                   std::move(on_output), std::move(on_error)));
}

void FakeAudioHost::record(std::string event) {
  std::lock_guard lock(mutex_);
  events_.push_back(std::move(event));
}

std::shared_ptr<FakeAudioHost> make_default_fake_host() {
  // One input "Mic" and one output "Speakers", each the default for its kind.
  auto host = std::make_shared<FakeAudioHost>();
  host->add_device(DeviceKind::input, "Mic");
  host->add_device(DeviceKind::output, "Speakers");
  host->set_default(DeviceKind::input, "Mic");
  host->set_default(DeviceKind::output, "Speakers");
  return host;
}

}  // namespace ondara::test
