// The seam between the engine and the operating system's audio: a small table of operations
// with three implementations (the RtAudio host, the test fake, the virtual host of ondara-cli).
// Everything the engine does with devices goes through an AudioHost passed in explicitly.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/error.h"

namespace ondara {

enum class DeviceKind { input, output };

// "input" or "output", as messages print the kind.
const char* kind_text(DeviceKind kind);

enum class SampleFormat { f32, i16, i24, i32, f64, other };

// One supported configuration range of a device, as the device layer reports it.
struct ConfigRange {
  SampleFormat format = SampleFormat::f32;
  std::uint32_t min_rate = 48000;
  std::uint32_t max_rate = 48000;
  std::uint16_t channels = 2;
};

// A fixed device buffer of n sample frames per callback, or whatever the layer chooses.
struct BufferRequest {
  std::optional<std::uint32_t> fixed_frames;  // absent: Default

  static BufferRequest fixed(std::uint32_t frames) { return {frames}; }
  static BufferRequest default_size() { return {}; }
  // "Fixed(128)" or "Default".
  std::string to_string() const;
  friend bool operator==(const BufferRequest&, const BufferRequest&) = default;
};

struct StreamSettings {
  std::uint16_t channels = 2;
  std::uint32_t sample_rate = 48000;
  BufferRequest buffer;
};

class AudioDevice {
 public:
  virtual ~AudioDevice() = default;
  // The device's name; absent when it cannot be read.
  virtual std::optional<std::string> name() const = 0;
  // Supported configuration ranges for the kind; empty when the device is not of that kind.
  virtual Result<std::vector<ConfigRange>> config_ranges(DeviceKind kind) const = 0;
};

// A built stream. Dropping it stops its callbacks and releases their state.
class AudioStream {
 public:
  virtual ~AudioStream() = default;
  virtual MaybeError start() = 0;
};

// Called on the device layer's thread with interleaved samples (channels × sample frames).
using InputCallback = std::function<void(std::span<const float> samples)>;
using OutputCallback = std::function<void(std::span<float> samples)>;
using StreamErrorCallback = std::function<void(const std::string& error)>;

using DevicePtr = std::shared_ptr<const AudioDevice>;

class AudioHost {
 public:
  virtual ~AudioHost() = default;
  // Endpoints of the kind in the layer's enumeration order.
  virtual Result<std::vector<DevicePtr>> devices(DeviceKind kind) = 0;
  // The system's default endpoint of the kind, or null.
  virtual DevicePtr default_device(DeviceKind kind) = 0;
  // Builds an unstarted 32-bit float stream.
  virtual Result<std::unique_ptr<AudioStream>> build_input_stream(const AudioDevice& device,
                                                                  const StreamSettings& settings,
                                                                  InputCallback on_data,
                                                                  StreamErrorCallback on_error) = 0;
  virtual Result<std::unique_ptr<AudioStream>> build_output_stream(const AudioDevice& device,
                                                                   const StreamSettings& settings,
                                                                   OutputCallback on_data,
                                                                   StreamErrorCallback on_error) = 0;
};

}  // namespace ondara
