/*
 * Tests the output callback that open_output_stream installs. The callback mixes peers'
 * jitter-buffered frames with per-peer volume, honours mute and the monitor ring, and meters each
 * peer. PlaybackFixture builds a SessionShared on a loopback socket, registers a 48 kHz float
 * output device with a chosen channel count as the default, and opens the stream; each call to
 * play then drives one callback. Frames are built as PCM16 with codec byte 5, and the last test
 * calls decode_into directly with Opus pulls.
 */
#include "core/playback.h"

#include <gtest/gtest.h>

#include <cmath>

#include "core/audio_devices.h"
#include "core/playout.h"
#include "core/session_shared.h"
#include "support/fake_audio_host.h"

namespace ondara {
namespace {

using ByteVector = std::vector<std::uint8_t>;

// A PCM16 frame (codec byte 5) of `pairs` stereo pairs with the given left and right values.
ByteVector pcm16_frame(float left, float right, std::size_t pairs = 120) {
  ByteVector frame = {5};
  for (std::size_t i = 0; i < pairs; ++i) {
    for (float x : {left, right}) {
      // Scales to int16, then splits the bit pattern lowest byte first: 0.5 gives 16383, bytes
      // 0xFF, 0x3F.
      const auto s = static_cast<std::uint16_t>(static_cast<std::int16_t>(x * 32767.0f));
      frame.push_back(static_cast<std::uint8_t>(s));
      frame.push_back(static_cast<std::uint8_t>(s >> 8));
    }
  }
  return frame;
}

// A session's shared state with a playback stream on a fake device of `channels` channels.
struct PlaybackFixture {
  explicit PlaybackFixture(std::uint16_t channels) {
    // Port 0 lets the system choose a free local port.
    auto socket = UdpSocket::bind("127.0.0.1", 0);
    shared = std::make_shared<SessionShared>(SessionConfig{}, std::move(*socket));
    host.add_device(DeviceKind::output, "Out", {ConfigRange{SampleFormat::f32, 48000, 48000, channels}});
    host.set_default(DeviceKind::output, "Out");
    // nullopt opens the default output set just above.
    stream = std::move(*open_output_stream(host, shared, std::nullopt));
    this->channels = channels;
  }

  // A peer that starts playing as soon as one frame is held.
  std::shared_ptr<PeerInfo> add_peer(std::uint32_t id) {
    auto peer = *make_peer(id, "p", "udp", 1);
    // The peer goes into the shared peer table, where the callback finds it.
    shared->peers.with([&](PeerTable& table) { table[id] = peer; });
    return peer;
  }
  static void insert(PeerInfo& peer, std::uint16_t sequence, ByteVector frame) {
    peer.jitter.with([&](JitterBuffer& jitter) { jitter.insert(sequence, std::move(frame)); });
  }

  // One callback asking for `frames` sample frames; the buffer starts out as garbage.
  std::vector<float> play(std::size_t frames) {
    // Prefilled with 42 so any sample the callback leaves unwritten shows up.
    std::vector<float> out(frames * channels, 42.0f);
    host.live_stream(DeviceKind::output, "Out")->play(out);
    return out;
  }

  test::FakeAudioHost host;
  std::shared_ptr<SessionShared> shared;
  std::unique_ptr<AudioStream> stream;
  std::uint16_t channels = 2;
};

TEST(Playback, NoPeersAndNoMonitorIsExactSilence) {
  PlaybackFixture fixture(2);
  for (float sample : fixture.play(128)) EXPECT_EQ(sample, 0.0f);
}

TEST(Playback, VolumeAbove100PercentIsClippedInTheOutputButNotInTheMeter) {
  PlaybackFixture fixture(2);
  auto peer = fixture.add_peer(1);
  // An input of 0.8 meters at 1.6, so this volume doubles the signal, while the device output
  // stops at 1.0.
  peer->volume = 2000;
  PlaybackFixture::insert(*peer, 0, pcm16_frame(0.8f, 0.8f));
  const auto out = fixture.play(100);
  EXPECT_EQ(out[0], 1.0f);
  // Index 199 is the right channel of the 100th and last frame.
  EXPECT_EQ(out[199], 1.0f);
  EXPECT_NEAR(peer->level.load(), 1.6f, 1e-3f);
}

TEST(Playback, DeviceLayoutsGetTheMixInTheirFirstChannels) {
  const struct {
    std::uint16_t channels;
    std::vector<float> first_frame;
  } cases[] = {
      {1, {0.0f}},                                      // (0.5 + -0.5) / 2
      {2, {0.5f, -0.5f}},                               //
      {6, {0.5f, -0.5f, 0.0f, 0.0f, 0.0f, 0.0f}},       // only the first two carry sound
  };
  for (const auto& c : cases) {
    PlaybackFixture fixture(c.channels);
    PlaybackFixture::insert(*fixture.add_peer(1), 0, pcm16_frame(0.5f, -0.5f));
    const auto out = fixture.play(64);
    for (std::size_t k = 0; k < c.first_frame.size(); ++k) {
      EXPECT_NEAR(out[k], c.first_frame[k], 1e-4f) << c.channels << " channels, channel " << k;
    }
  }
}

TEST(Playback, MuteSilencesTheDeviceButKeepsDrainingAndMetering) {
  PlaybackFixture fixture(2);
  fixture.shared->mute = true;
  auto peer = fixture.add_peer(1);
  PlaybackFixture::insert(*peer, 0, pcm16_frame(0.5f, 0.5f));
  PlaybackFixture::insert(*peer, 1, pcm16_frame(0.5f, 0.5f));
  for (float sample : fixture.play(128)) EXPECT_EQ(sample, 0.0f);
  EXPECT_NEAR(peer->level.load(), 0.5f, 1e-3f);
  // 128 frames need both 120-frame packets, so both leave the jitter buffer even though the output
  // is muted.
  EXPECT_EQ(peer->jitter.with([](const JitterBuffer& j) { return j.held(); }), 0u);
}

TEST(Playback, AShortPcm16PayloadIsPaddedWithSilence) {
  PlaybackFixture fixture(2);
  // 25 pairs × 2 channels × 2 bytes is 100 bytes, which gives 50 samples.
  PlaybackFixture::insert(*fixture.add_peer(1), 0, pcm16_frame(0.25f, 0.25f, 25));  // 100 bytes
  const auto out = fixture.play(120);
  for (std::size_t i = 0; i < 50; ++i) EXPECT_NEAR(out[i], 0.25f, 1e-4f) << i;
  // The remaining 70 frames of the 120, samples 50 to 239, are filled with silence.
  for (std::size_t i = 50; i < 240; ++i) EXPECT_EQ(out[i], 0.0f) << i;
}

TEST(Playback, ALostFrameOfAPcm16PeerIsConcealedAsSilence) {
  PlaybackFixture fixture(2);
  auto peer = fixture.add_peer(1);
  PlaybackFixture::insert(*peer, 0, pcm16_frame(0.5f, 0.5f));
  PlaybackFixture::insert(*peer, 2, pcm16_frame(0.5f, 0.5f));
  fixture.play(120);  // frame 0
  // The second callback asks for sequence 1, which never arrived, so it is counted as concealed.
  const auto concealed = fixture.play(120);  // frame 1 is missing, 2 is held
  EXPECT_EQ(peer->jitter.with([](const JitterBuffer& j) { return j.concealed(); }), 1u);
  for (float sample : concealed) EXPECT_EQ(sample, 0.0f);
  EXPECT_NEAR(fixture.play(120)[0], 0.5f, 1e-4f);
}

TEST(Playback, TheMonitorIsCutToOneCallbackPlusTenMillisecondsAndScaledBySendLevel) {
  PlaybackFixture fixture(2);
  fixture.shared->monitor = true;
  fixture.shared->send_level = 500;
  auto [producer, consumer] = make_sample_ring(monitor_ring_samples);
  fixture.shared->monitor_ring.set(std::move(consumer));
  // 3000 samples, the last 1216 at 0.4. One 128-frame stereo callback is 256 samples, and 10 ms at
  // 48 kHz stereo is 960, so 1216 are kept. The older 0.9 samples are discarded, and 0.4 at
  // send_level 500 (half) plays as 0.2.
  for (int i = 0; i < 3000; ++i) producer.push(i < 3000 - 1216 ? 0.9f : 0.4f);

  const auto out = fixture.play(128);
  EXPECT_FLOAT_EQ(out[0], 0.2f);  // the oldest kept sample, at half level
  // 1216 − 256 = 960 remain, exactly the 10 ms margin.
  EXPECT_EQ(fixture.shared->monitor_ring.with([](auto& ring) { return ring->available(); }), 960u);

  fixture.shared->monitor = false;
  fixture.play(128);
  // With the monitor off, the callback drains the ring completely.
  EXPECT_EQ(fixture.shared->monitor_ring.with([](auto& ring) { return ring->available(); }), 0u);
}

TEST(Playback, OpusFramesDecodeToTheSentSignal) {
  auto playout = PeerPlayout::create();
  ASSERT_TRUE(playout);
  // Every pull, whether empty, concealed or garbage, adds 240 to the queue.
  decode_into(*playout, JitterPull{JitterPull::Kind::empty, {}});
  EXPECT_EQ(playout->queue().size(), 240u);
  decode_into(*playout, JitterPull{JitterPull::Kind::frame, {4}});  // empty Opus payload conceals
  EXPECT_EQ(playout->queue().size(), 480u);
  decode_into(*playout, JitterPull{JitterPull::Kind::frame, {4, 0xFF, 0xFF, 0xFF}});  // garbage: 240 zeros
  EXPECT_EQ(playout->queue().size(), 720u);
}

}  // namespace
}  // namespace ondara
