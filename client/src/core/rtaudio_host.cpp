#include "core/rtaudio_host.h"

#include <rtaudio/RtAudio.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#if defined(__GLIBCXX__)
#include <cxxabi.h>
#endif

namespace ondara {

namespace {

// More channels than this are never needed by a session; offering them would only lengthen
// the range lists.
constexpr unsigned max_offered_channels = 8;

// Our streams' JACK client names. JACK numbers repeats ("ondara-input-01"), hence a prefix.
constexpr std::string_view own_client_prefix = "ondara-";
constexpr const char* input_client_name = "ondara-input";
constexpr const char* output_client_name = "ondara-output";

// RtAudio's error callback carries no user pointer, so reports are routed by the thread they
// arrive on: the caller's thread while this module is inside an RtAudio call, and a stream's
// audio thread once its data callback has run there. Reports on any other thread (JACK's
// shutdown thread) have no stream to go to and are dropped.
struct ErrorRoute {
  const StreamErrorCallback* on_error = nullptr;  // receives warnings, and errors unless collected
  std::optional<std::string>* failure = nullptr;  // collects the first error of a call
};

thread_local ErrorRoute* current_route = nullptr;

void on_rtaudio_error(RtAudioError::Type type, const std::string& text) {
  ErrorRoute* route = current_route;
  if (route == nullptr || type == RtAudioError::DEBUG_WARNING) return;
  if (route->failure != nullptr && type != RtAudioError::WARNING) {
    if (!*route->failure) *route->failure = text;
    return;
  }
  if (route->on_error != nullptr && *route->on_error) (*route->on_error)(text);
}

class RouteScope {
 public:
  explicit RouteScope(ErrorRoute& route) : previous_(current_route) { current_route = &route; }
  ~RouteScope() { current_route = previous_; }
  RouteScope(const RouteScope&) = delete;
  RouteScope& operator=(const RouteScope&) = delete;

 private:
  ErrorRoute* previous_;
};

// Runs a call into RtAudio. Once a stream is open RtAudio reports failures through the error
// callback instead of throwing, so both ways end up here as one Error with RtAudio's text.
template <class Call>
MaybeError guarded(Call&& call, const StreamErrorCallback* on_warning = nullptr) {
  std::optional<std::string> failure;
  ErrorRoute route{on_warning, &failure};
  RouteScope scope(route);
  try {
    call();
  } catch (const std::exception& e) {
    return make_error(e.what());
  } catch (...) {
    return make_error("unknown RtAudio failure");
  }
  if (failure) return make_error(*failure);
  return std::nullopt;
}

Result<std::unique_ptr<RtAudio>> open_api(RtAudio::Api api) {
  std::unique_ptr<RtAudio> rtaudio;
  auto error = guarded([&] {
    rtaudio = std::make_unique<RtAudio>(api);
    rtaudio->showWarnings(false);
  });
  if (error) return *error;
  return rtaudio;
}

// What one enumeration learnt about a device.
struct DeviceFacts {
  RtAudio::Api api = RtAudio::UNSPECIFIED;
  unsigned index = 0;       // RtAudio's device number at enumeration time
  std::string rtaudio_name;
  unsigned occurrence = 0;  // earlier devices of the enumeration with the same RtAudio name
  unsigned input_channels = 0;
  unsigned output_channels = 0;
  std::vector<unsigned> sample_rates;
  bool default_input = false;
  bool default_output = false;

  unsigned channels(DeviceKind kind) const { return kind == DeviceKind::input ? input_channels : output_channels; }
  bool is_default(DeviceKind kind) const { return kind == DeviceKind::input ? default_input : default_output; }
};

class RtAudioDevice final : public AudioDevice {
 public:
  explicit RtAudioDevice(DeviceFacts facts) : facts_(std::move(facts)) {}

  std::optional<std::string> name() const override {
    if (facts_.rtaudio_name.empty()) return std::nullopt;
    // Numbered so that every name is unique and a lookup by full name finds its own device.
    if (facts_.occurrence == 0) return facts_.rtaudio_name;
    return facts_.rtaudio_name + " (" + std::to_string(facts_.occurrence + 1) + ")";
  }

  Result<std::vector<ConfigRange>> config_ranges(DeviceKind kind) const override {
    return rtaudio_config_ranges(facts_.sample_rates, facts_.channels(kind));
  }

  const DeviceFacts& facts() const { return facts_; }

 private:
  DeviceFacts facts_;
};

using RtDevicePtr = std::shared_ptr<const RtAudioDevice>;

struct Enumeration {
  RtAudio::Api api = RtAudio::UNSPECIFIED;
  std::vector<RtDevicePtr> devices;  // probed devices in RtAudio's order, our own clients left out
};

bool is_own_client(RtAudio::Api api, const std::string& name) {
  return api == RtAudio::UNIX_JACK && name.starts_with(own_client_prefix);
}

unsigned count_named(const std::vector<RtDevicePtr>& devices, const std::string& rtaudio_name) {
  return static_cast<unsigned>(std::count_if(devices.begin(), devices.end(), [&](const RtDevicePtr& device) {
    return device->facts().rtaudio_name == rtaudio_name;
  }));
}

// A device that vanishes between the count and its probe is skipped, not an enumeration failure.
void add_device(Enumeration& found, RtAudio& rtaudio, RtAudio::Api api, unsigned index) {
  RtAudio::DeviceInfo info;
  if (guarded([&] { info = rtaudio.getDeviceInfo(index); }) || !info.probed) return;
  if (is_own_client(api, info.name)) return;
  DeviceFacts facts{api,
                    index,
                    info.name,
                    count_named(found.devices, info.name),
                    info.inputChannels,
                    info.outputChannels,
                    info.sampleRates,
                    info.isDefaultInput,
                    info.isDefaultOutput};
  found.devices.push_back(std::make_shared<const RtAudioDevice>(std::move(facts)));
}

Result<Enumeration> enumerate_api(RtAudio::Api api) {
  auto rtaudio = open_api(api);
  if (!rtaudio) return rtaudio.error();
  unsigned count = 0;
  if (auto error = guarded([&] { count = (*rtaudio)->getDeviceCount(); })) return *error;
  Enumeration found{api, {}};
  for (unsigned index = 0; index < count; ++index) add_device(found, **rtaudio, api, index);
  return found;
}

// The first back end in RtAudio's order that has a device now. Taking one back end rather than
// all of them keeps RtAudio's names (unique within a back end) and avoids offering one sound
// card three times (through JACK, PulseAudio and ALSA), two of which would be busy.
Result<Enumeration> enumerate() {
  std::vector<RtAudio::Api> apis;
  RtAudio::getCompiledApi(apis);
  std::optional<Error> failure;
  bool any_answered = false;
  for (RtAudio::Api api : apis) {
    if (api == RtAudio::RTAUDIO_DUMMY) continue;
    auto found = enumerate_api(api);
    if (!found) {
      if (!failure) failure = found.error();
      continue;
    }
    any_answered = true;
    if (!found->devices.empty()) return found;
  }
  if (!any_answered && failure) return *failure;
  return Enumeration{};
}

// RtAudio's default number of the kind. Asked only when no device carries the default mark,
// because RtAudio probes every device again to answer.
std::optional<unsigned> default_index(RtAudio::Api api, DeviceKind kind) {
  auto rtaudio = open_api(api);
  if (!rtaudio) return std::nullopt;
  unsigned index = 0;
  auto error = guarded([&] {
    index = kind == DeviceKind::input ? (*rtaudio)->getDefaultInputDevice() : (*rtaudio)->getDefaultOutputDevice();
  });
  if (error) return std::nullopt;
  return index;
}

// The device RtAudio marks as the default of the kind, else the one at RtAudio's default number.
RtDevicePtr pick_default(const Enumeration& found, DeviceKind kind) {
  for (const auto& device : found.devices) {
    if (device->facts().is_default(kind) && device->facts().channels(kind) > 0) return device;
  }
  if (found.devices.empty()) return nullptr;
  const auto index = default_index(found.api, kind);
  for (const auto& device : found.devices) {
    if (index && device->facts().index == *index && device->facts().channels(kind) > 0) return device;
  }
  return nullptr;
}

// RtAudio knows devices only by number, and numbers shift when JACK clients or sound cards come
// and go between enumeration and build, so the device is found again by its name.
Result<unsigned> find_again(RtAudio& rtaudio, const DeviceFacts& facts) {
  unsigned count = 0;
  if (auto error = guarded([&] { count = rtaudio.getDeviceCount(); })) return *error;
  unsigned seen = 0;
  for (unsigned index = 0; index < count; ++index) {
    RtAudio::DeviceInfo info;
    if (guarded([&] { info = rtaudio.getDeviceInfo(index); }) || !info.probed) continue;
    if (info.name == facts.rtaudio_name && seen++ == facts.occurrence) return index;
  }
  return make_error("device " + facts.rtaudio_name + " is no longer available");
}

// What the audio thread uses. Heap-allocated and owned by the stream: its address is RtAudio's
// user data and the error route points into it.
struct CallbackState {
  CallbackState(DeviceKind kind_, std::uint16_t channels_, InputCallback input, OutputCallback output,
                StreamErrorCallback error)
      : kind(kind_),
        channels(channels_),
        on_input(std::move(input)),
        on_output(std::move(output)),
        on_error(std::move(error)) {}
  CallbackState(const CallbackState&) = delete;
  CallbackState& operator=(const CallbackState&) = delete;

  const DeviceKind kind;
  const std::size_t channels;
  const InputCallback on_input;
  const OutputCallback on_output;
  const StreamErrorCallback on_error;
  ErrorRoute route{&on_error, nullptr};
  // JACK ends a client's thread by cancelling it asynchronously, wherever it is. A callback cut
  // off halfway would leave a lock it holds taken for good (or end the process while unwinding
  // a destructor), so the stream stops calling in and waits for the callback in progress before
  // it closes: `closing` is raised first, then `in_callback` must reach zero.
  std::atomic<bool> closing{false};
  std::atomic<int> in_callback{0};
};

// Over- and underflows are not reported: the stream recovers by itself, and a line on standard
// error from the data callback would put a system call on the real-time path.
void run_callbacks(CallbackState& state, void* output, void* input, std::size_t samples) {
  if (state.kind == DeviceKind::input) {
    if (state.on_input) state.on_input({static_cast<const float*>(input), samples});
    return;
  }
  auto* out = static_cast<float*>(output);
  // Silence first: a callback that fills only part of the buffer must not replay old samples.
  std::fill_n(out, samples, 0.0f);
  if (state.on_output) state.on_output({out, samples});
}

int stream_callback(void* output, void* input, unsigned frames, double /*stream_time*/, RtAudioStreamStatus /*status*/,
                    void* user_data) {
  auto& state = *static_cast<CallbackState*>(user_data);
  const std::size_t samples = std::size_t{frames} * state.channels;
  // Announced before `closing` is read, so the closing stream either sees this call and waits
  // for it, or this call sees `closing` and stays out.
  state.in_callback.fetch_add(1);
  if (state.closing.load()) {
    state.in_callback.fetch_sub(1);
    if (output != nullptr) std::fill_n(static_cast<float*>(output), samples, 0.0f);
    return 0;
  }
  current_route = &state.route;
  try {
    run_callbacks(state, output, input, samples);
#if defined(__GLIBCXX__)
  } catch (abi::__forced_unwind&) {
    // Thread cancellation unwinds like an exception and must go on unwinding.
    throw;
#endif
  } catch (...) {
    // An exception must not unwind into the audio library's C code; the period plays silence.
    if (output != nullptr) std::fill_n(static_cast<float*>(output), samples, 0.0f);
  }
  state.in_callback.fetch_sub(1);
  return 0;
}

class RtAudioStream final : public AudioStream {
 public:
  RtAudioStream(std::unique_ptr<CallbackState> state, std::unique_ptr<RtAudio> rtaudio)
      : state_(std::move(state)), rtaudio_(std::move(rtaudio)) {}

  // The callback is shut out first and the one in progress (at most one period long) finished.
  // Closing then stops a running stream (JACK: deactivates the client and cancels its thread,
  // ALSA and PulseAudio: join the callback thread), so no callback runs once this returns.
  // Nobody is left to hear about a failure to close.
  ~RtAudioStream() override {
    state_->closing.store(true);
    while (state_->in_callback.load() != 0) std::this_thread::sleep_for(std::chrono::microseconds(100));
    (void)guarded([&] {
      if (rtaudio_->isStreamOpen()) rtaudio_->closeStream();
    });
  }

  MaybeError start() override {
    // RtAudio closes a JACK stream by itself when the server goes away, and any further stream
    // call on it then crashes inside RtAudio, so a closed stream is not touched.
    bool open = false;
    if (auto error = guarded([&] { open = rtaudio_->isStreamOpen(); })) return error;
    if (!open) return make_error("the audio system closed the stream");
    return guarded(
        [&] {
          if (!rtaudio_->isStreamRunning()) rtaudio_->startStream();
        },
        &state_->on_error);
  }

 private:
  std::unique_ptr<CallbackState> state_;
  std::unique_ptr<RtAudio> rtaudio_;  // declared last: closed before the state it calls into goes
};

Result<std::unique_ptr<AudioStream>> build_stream(const AudioDevice& device, const StreamSettings& settings,
                                                  std::unique_ptr<CallbackState> state) {
  const auto* ours = dynamic_cast<const RtAudioDevice*>(&device);
  if (ours == nullptr) return make_error("device " + device.name().value_or("") + " is not an RtAudio device");
  auto rtaudio = open_api(ours->facts().api);
  if (!rtaudio) return rtaudio.error();
  auto index = find_again(**rtaudio, ours->facts());
  if (!index) return index.error();

  const bool input = state->kind == DeviceKind::input;
  RtAudio::StreamParameters parameters;
  parameters.deviceId = *index;
  parameters.nChannels = settings.channels;
  RtAudio::StreamOptions options;
  options.streamName = input ? input_client_name : output_client_name;
  // A fixed request asks for a small buffer, so the fewest periods too (ALSA, PulseAudio).
  options.flags = settings.buffer.fixed_frames ? RTAUDIO_MINIMIZE_LATENCY : 0;
  unsigned buffer_frames = settings.buffer.fixed_frames.value_or(0);  // 0: RtAudio chooses
  auto error = guarded([&] {
    (*rtaudio)->openStream(input ? nullptr : &parameters, input ? &parameters : nullptr, RTAUDIO_FLOAT32,
                           settings.sample_rate, &buffer_frames, &stream_callback, state.get(), &options,
                           &on_rtaudio_error);
  });
  if (error) return *error;
  return std::unique_ptr<AudioStream>(std::make_unique<RtAudioStream>(std::move(state), std::move(*rtaudio)));
}

class RtAudioHost final : public AudioHost {
 public:
  Result<std::vector<DevicePtr>> devices(DeviceKind kind) override {
    auto found = enumerate();
    if (!found) return found.error();
    std::vector<DevicePtr> of_kind;
    for (const auto& device : found->devices) {
      if (device->facts().channels(kind) > 0) of_kind.push_back(device);
    }
    return of_kind;
  }

  DevicePtr default_device(DeviceKind kind) override {
    auto found = enumerate();
    return found ? pick_default(*found, kind) : nullptr;
  }

  Result<std::unique_ptr<AudioStream>> build_input_stream(const AudioDevice& device, const StreamSettings& settings,
                                                          InputCallback on_data,
                                                          StreamErrorCallback on_error) override {
    return build_stream(device, settings,
                        std::make_unique<CallbackState>(DeviceKind::input, settings.channels, std::move(on_data),
                                                        OutputCallback{}, std::move(on_error)));
  }

  Result<std::unique_ptr<AudioStream>> build_output_stream(const AudioDevice& device, const StreamSettings& settings,
                                                           OutputCallback on_data,
                                                           StreamErrorCallback on_error) override {
    return build_stream(device, settings,
                        std::make_unique<CallbackState>(DeviceKind::output, settings.channels, InputCallback{},
                                                        std::move(on_data), std::move(on_error)));
  }
};

}  // namespace

std::vector<ConfigRange> rtaudio_config_ranges(std::span<const unsigned> sample_rates, unsigned channels) {
  std::vector<ConfigRange> ranges;
  const unsigned offered = std::min(channels, max_offered_channels);
  for (unsigned count = 1; count <= offered; ++count) {
    for (unsigned rate : sample_rates) {
      ranges.push_back(ConfigRange{SampleFormat::f32, rate, rate, static_cast<std::uint16_t>(count)});
    }
  }
  return ranges;
}

std::shared_ptr<AudioHost> make_system_audio_host() { return std::make_shared<RtAudioHost>(); }

}  // namespace ondara
