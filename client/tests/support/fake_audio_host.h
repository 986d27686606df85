// A scripted audio host for tests: devices, default devices and failures are set up by the
// test, and the test drives each stream's callbacks by hand.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/audio_host.h"

namespace ondara::test {

struct FakeDevice : AudioDevice {
  std::string device_name;
  bool name_unreadable = false;
  bool is_input = false;
  bool is_output = false;
  std::vector<ConfigRange> ranges{ConfigRange{}};  // float, 48 kHz, 2 channels
  bool ranges_fail = false;

  std::optional<std::string> name() const override;
  Result<std::vector<ConfigRange>> config_ranges(DeviceKind kind) const override;
};

class FakeAudioHost;

class FakeStream : public AudioStream {
 public:
  FakeStream(FakeAudioHost& host, DeviceKind kind, std::string device, StreamSettings settings,
             InputCallback on_input, OutputCallback on_output, StreamErrorCallback on_error);
  ~FakeStream() override;
  MaybeError start() override;

  // Drive the callbacks as the device layer's thread would.
  void capture(std::span<const float> samples) { on_input_(samples); }
  void play(std::span<float> samples) { on_output_(samples); }
  void report_error(const std::string& error) { on_error_(error); }

  const DeviceKind kind;
  const std::string device;
  const StreamSettings settings;
  bool started = false;

 private:
  FakeAudioHost& host_;
  InputCallback on_input_;
  OutputCallback on_output_;
  StreamErrorCallback on_error_;
};

class FakeAudioHost : public AudioHost {
 public:
  // Adds a device of one kind and returns it for further scripting.
  FakeDevice& add_device(DeviceKind kind, std::string name, std::vector<ConfigRange> ranges = {ConfigRange{}});
  void set_default(DeviceKind kind, const std::string& name);

  // Scripted failures.
  bool enumeration_fails = false;
  std::set<std::string> fixed_buffer_rejected;  // devices whose Fixed(n) build fails
  std::set<std::string> build_fails;            // devices whose every build fails
  std::set<std::string> start_fails;            // devices whose streams fail to start

  // What happened, in order: "build input Mic Fixed(128)", "start input Mic", "drop input Mic".
  std::vector<std::string> events() const;
  // The live (not yet dropped) streams, oldest first.
  std::vector<FakeStream*> live_streams(DeviceKind kind) const;
  FakeStream* live_stream(DeviceKind kind, const std::string& device) const;

  Result<std::vector<DevicePtr>> devices(DeviceKind kind) override;
  DevicePtr default_device(DeviceKind kind) override;
  Result<std::unique_ptr<AudioStream>> build_input_stream(const AudioDevice& device, const StreamSettings& settings,
                                                          InputCallback on_data, StreamErrorCallback on_error) override;
  Result<std::unique_ptr<AudioStream>> build_output_stream(const AudioDevice& device, const StreamSettings& settings,
                                                           OutputCallback on_data,
                                                           StreamErrorCallback on_error) override;

 private:
  friend class FakeStream;
  Result<std::unique_ptr<AudioStream>> build(DeviceKind kind, const AudioDevice& device,
                                             const StreamSettings& settings, InputCallback on_input,
                                             OutputCallback on_output, StreamErrorCallback on_error);
  void record(std::string event);

  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<FakeDevice>> devices_;
  std::string default_input_;
  std::string default_output_;
  std::vector<std::string> events_;
  std::vector<FakeStream*> live_;
};

// A host with one stereo input "Mic" and one stereo output "Speakers", both defaults.
std::shared_ptr<FakeAudioHost> make_default_fake_host();

}  // namespace ondara::test
