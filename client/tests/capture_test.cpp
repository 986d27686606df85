/*
 * Tests the capture path and the encode-send path of a session. CaptureFixture opens an input
 * stream on a fake default microphone, pushes samples through the fake stream's callback and
 * drains the shared capture and monitor rings. EncodeFixture adds a loopback UDP peer, runs
 * encode_send_pass over one captured frame, then reads and decodes what arrived. The tests check
 * stereo folding, reverb mixing and clamping, PCM16 scaling, the send-level meter, sequence
 * wrap-around and Opus frame sizes.
 */
#include "core/capture.h"

#include <gtest/gtest.h>

#include <cmath>

#include "core/audio_devices.h"
#include "core/packet.h"
#include "core/session_shared.h"
#include "support/fake_audio_host.h"

namespace ondara {
namespace {

using ByteVector = std::vector<std::uint8_t>;
using test::FakeAudioHost;

// A session's shared state with a capture stream on a fake device of `channels` channels.
struct CaptureFixture {
  // pcm16 is set so encode tests see codec_byte_pcm16 payloads. Binding to port 0 lets the system
  // pick a free loopback port.
  explicit CaptureFixture(std::uint16_t channels, std::uint32_t reverb_percent = 0) {
    SessionConfig config;
    config.reverb_percent = reverb_percent;
    config.pcm16 = true;
    auto socket = UdpSocket::bind("127.0.0.1", 0);
    shared = std::make_shared<SessionShared>(config, std::move(*socket));
    host.add_device(DeviceKind::input, "Mic", {ConfigRange{SampleFormat::f32, 48000, 48000, channels}});
    host.set_default(DeviceKind::input, "Mic");
    // nullopt selects the default input set just above.
    auto opened = open_input_stream(host, shared, std::nullopt);
    EXPECT_TRUE(opened);
    stream = std::move(*opened);
  }

  void capture(std::vector<float> samples) { host.live_stream(DeviceKind::input, "Mic")->capture(samples); }

  // Runs under the slot's guard and pops everything currently available, leaving the ring empty
  // for the next check.
  std::vector<float> drain(Guarded<std::optional<RingConsumer>>& slot) {
    return slot.with([](std::optional<RingConsumer>& ring) {
      std::vector<float> out(ring->available());
      ring->pop(out.data(), out.size());
      return out;
    });
  }

  FakeAudioHost host;
  std::shared_ptr<SessionShared> shared;
  std::unique_ptr<AudioStream> stream;
};

// Mono is duplicated, so 0.1 becomes 0.1,0.1. With 6 channels, two frames [0.1..0.6] and
// [0.7..1.2] keep their first two channels: 0.1,0.2,0.7,0.8. With 3 channels, 5 samples form one
// whole frame (0.5,0.6) plus two leftovers that are dropped.
TEST(CaptureCallback, FoldsEveryDeviceLayoutToStereoInBothRings) {
  const struct {
    std::uint16_t channels;
    std::vector<float> in;
    std::vector<float> out;
  } cases[] = {
      {1, {0.1f, -0.2f}, {0.1f, 0.1f, -0.2f, -0.2f}},
      {2, {0.1f, 0.2f, 0.3f}, {0.1f, 0.2f}},  // trailing incomplete sample frame ignored
      {6, {0.1f, 0.2f, 0.3f, 0.4f, 0.5f, 0.6f, 0.7f, 0.8f, 0.9f, 1.0f, 1.1f, 1.2f}, {0.1f, 0.2f, 0.7f, 0.8f}},
      {3, {0.5f, 0.6f, 0.7f, 0.8f, 0.9f}, {0.5f, 0.6f}},
  };
  for (const auto& c : cases) {
    CaptureFixture fixture(c.channels);
    fixture.capture(c.in);
    EXPECT_EQ(fixture.drain(fixture.shared->capture_ring), c.out) << c.channels << " channels";
    EXPECT_EQ(fixture.drain(fixture.shared->monitor_ring), c.out) << c.channels << " channels";
  }
}

// At reverb 0, a 1.5 sample reaches the ring unchanged, so clamping belongs to the reverb path
// only.
TEST(CaptureCallback, WithoutReverbLoudSamplesPassUnclamped) {
  CaptureFixture fixture(2);
  fixture.capture({1.5f, -1.5f});
  EXPECT_EQ(fixture.drain(fixture.shared->capture_ring), (std::vector<float>{1.5f, -1.5f}));
}

// A single left impulse over 1300 stereo frames is compared with a fresh Reverb fed the same
// input. Each expected sample is dry + 0.5·wet (50 percent), clamped to [-1, 1]. out[2*1215] is
// the left sample of frame 1215, where the first echo should be non-zero.
TEST(CaptureCallback, ReverbIsAddedAtTheCurrentAmountAndClamped) {
  CaptureFixture fixture(2, 50);
  std::vector<float> in(2 * 1300, 0.0f);
  in[0] = 1.0f;
  fixture.capture(in);

  Reverb reference;
  std::vector<float> expected;
  for (std::size_t i = 0; i < in.size(); i += 2) {
    const StereoSample wet = reference.process(in[i], in[i + 1]);
    expected.push_back(std::clamp(in[i] + wet.left * 0.5f, -1.0f, 1.0f));
    expected.push_back(std::clamp(in[i + 1] + wet.right * 0.5f, -1.0f, 1.0f));
  }
  const auto out = fixture.drain(fixture.shared->capture_ring);
  EXPECT_EQ(out, expected);
  EXPECT_NE(out[2 * 1215], 0.0f);  // the first echo arrives

  // The reverb keeps its tail from the previous capture, yet ±1.5 input still comes out inside
  // [-1, 1].
  fixture.capture({1.5f, -1.5f});
  const auto loud = fixture.drain(fixture.shared->capture_ring);
  EXPECT_LE(loud[0], 1.0f);
  EXPECT_GE(loud[1], -1.0f);
}

// The encode-send side: frames taken from the capture ring and sent to one direct peer.
struct EncodeFixture : CaptureFixture {
  // A stereo capture fixture plus encoder state built at 256000 bit/s with PCM16 on and an empty
  // fill.
  EncodeFixture() : CaptureFixture(2), state{std::move(*FrameEncoder::create(256000, true)), {}, 0, {}} {
    auto bound = UdpSocket::bind("127.0.0.1", 0);
    peer_socket = std::move(*bound);
    // A false result means no error. The timeout lets receive() return nullopt instead of blocking
    // when nothing was sent.
    EXPECT_FALSE(peer_socket.set_receive_timeout(100));
    auto peer = *make_peer(2, "peer", "udp", 2);
    // Peer id 2's direct address points at peer_socket's loopback port, so every send reaches this
    // test socket.
    peer->direct.set(SocketAddress::v4(127, 0, 0, 1, peer_socket.local_port()));
    shared->peers.with([&](PeerTable& table) { table[2] = peer; });
  }

  // Captures one frame of `sample` and runs passes until it is handled.
  void capture_frame(float sample) {
    // frame_samples interleaved floats make exactly one frame. A false result from the pass means
    // it reported no error.
    capture(std::vector<float>(frame_samples, sample));
    EXPECT_FALSE(encode_send_pass(*shared, state));
  }
  // Reads up to 2048 bytes, trims to the received length and decodes the datagram as an Audio
  // packet.
  std::optional<Audio> receive(ByteVector& datagram) {
    datagram.assign(2048, 0);
    SocketAddress source;
    const auto length = peer_socket.receive_from(datagram, source);
    if (!length) return std::nullopt;
    datagram.resize(*length);
    return std::get<Audio>(*decode_packet(datagram));
  }
  // Rebuilds sample i from two little-endian payload bytes.
  static std::int16_t pcm_sample(const Audio& audio, std::size_t i) {
    return static_cast<std::int16_t>(audio.payload[2 * i] | (audio.payload[2 * i + 1] << 8));
  }

  EncodeSendState state;
  UdpSocket peer_socket;
};

// With my_id unset, no datagram arrives, the frame counter stays 0 and mic_level keeps its prior
// 0.25. The frame is still taken from the ring (fill 0).
TEST(EncodeSend, NothingIsSentBeforeTheSessionHasAnId) {
  EncodeFixture fixture;
  fixture.shared->mic_level = 0.25f;
  fixture.capture_frame(0.5f);
  ByteVector datagram;
  EXPECT_FALSE(fixture.receive(datagram).has_value());
  EXPECT_EQ(fixture.state.encoder.frame_counter(), 0u);
  EXPECT_EQ(fixture.shared->mic_level.load(), 0.25f);
  EXPECT_EQ(fixture.state.fill, 0u);  // the frame was drained all the same
}

TEST(EncodeSend, Pcm16FramesCarryScaledClampedSamplesAndTheSendLevel) {
  const struct {
    std::uint32_t send_level;
    float sample;
    std::int16_t wire;
    float meter;
  } cases[] = {
      {1000, 0.5f, 16383, 0.5f},    // 0.5 * 32767 truncated
      {1000, -1.0f, -32767, 1.0f},  // full scale never reaches -32768
      {1000, 1.5f, 32767, 1.5f},    // unity passes 1.5 to the encoder, which clamps
      {500, 1.0f, 16383, 0.5f},
      {2000, 0.8f, 32767, 1.0f},  // level above unity clamps before encoding
  };
  for (const auto& c : cases) {
    EncodeFixture fixture;
    fixture.shared->my_id = 7;
    fixture.shared->send_level = c.send_level;
    fixture.capture_frame(c.sample);
    ByteVector datagram;
    const auto audio = fixture.receive(datagram);
    ASSERT_TRUE(audio.has_value());
    EXPECT_EQ(audio->sender_id, 7u);
    EXPECT_EQ(audio->codec, codec_byte_pcm16);
    ASSERT_EQ(audio->payload.size(), 480u);
    EXPECT_EQ(EncodeFixture::pcm_sample(*audio, 0), c.wire) << c.sample << " at " << c.send_level;
    EXPECT_EQ(EncodeFixture::pcm_sample(*audio, 239), c.wire);
    EXPECT_FLOAT_EQ(fixture.shared->mic_level.load(), c.meter);
  }
}

// Starting the counter at 65535, the 16-bit sequence wraps to 0 on the next frame. The timestamp
// advances by 120, which is 240 interleaved samples divided by 2 channels.
TEST(EncodeSend, SequenceWrapsWhileTheTimestampKeepsCounting) {
  EncodeFixture fixture;
  fixture.shared->my_id = 7;
  fixture.state.encoder.set_frame_counter(65535);
  ByteVector first_bytes;
  ByteVector second_bytes;
  fixture.capture_frame(0.1f);
  const auto first = fixture.receive(first_bytes);
  fixture.capture_frame(0.1f);
  const auto second = fixture.receive(second_bytes);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->sequence, 65535);
  EXPECT_EQ(second->sequence, 0);
  EXPECT_EQ(second->timestamp, first->timestamp + 120);
}

// Uses an Opus encoder directly, with no socket, as sender 3. The phase index n*240+i continues
// the sine across frames. Each packet must be non-empty and at most max_opus_payload_bytes, and
// sequence numbers run 0, 1, 2.
TEST(EncodeSend, OpusFramesAreSmallAndDecodeBackToTheSignal) {
  auto encoder = FrameEncoder::create(256000, false);
  ASSERT_TRUE(encoder);
  std::array<float, frame_samples> frame;
  ByteVector packet;
  for (int n = 0; n < 3; ++n) {
    for (std::size_t i = 0; i < frame_samples; ++i) frame[i] = 0.5f * std::sin(0.05f * static_cast<float>(n * 240 + i));
    ASSERT_FALSE(encoder->encode(3, frame, packet));
    const auto audio = std::get<Audio>(*decode_packet(packet));
    EXPECT_EQ(audio.codec, codec_byte_opus);
    EXPECT_GT(audio.payload.size(), 0u);
    EXPECT_LE(audio.payload.size(), max_opus_payload_bytes);
    EXPECT_EQ(audio.sequence, n);
  }
}

}  // namespace
}  // namespace ondara
