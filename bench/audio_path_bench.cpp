// The audio path's per-buffer costs: the playback callback mixing N Opus peers, and encoding one
// frame. Together they bound what a session costs apart from the device layer.
#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

#include "core/capture.h"
#include "core/packet.h"
#include "core/playback.h"
#include "core/session_shared.h"

namespace ondara {
namespace {

std::array<float, frame_samples> tone_frame(int index) {
  std::array<float, frame_samples> frame;
  for (std::size_t i = 0; i < frame_samples; i += 2) {
    const float t = static_cast<float>(index * 120 + static_cast<int>(i / 2)) / 48000.0f;
    frame[i] = frame[i + 1] = 0.5f * std::sin(2.0f * 3.14159265f * 440.0f * t);
  }
  return frame;
}

// Codec byte + payload of `count` consecutive Opus frames of a tone, as the receive thread
// would insert them.
std::vector<std::vector<std::uint8_t>> opus_frames(int count) {
  auto encoder = FrameEncoder::create(256000, false);
  std::vector<std::vector<std::uint8_t>> frames;
  std::vector<std::uint8_t> packet;
  for (int n = 0; n < count; ++n) {
    auto frame = tone_frame(n);
    (void)encoder->encode(1, frame, packet);
    const auto audio = std::get<Audio>(*decode_packet(packet));
    std::vector<std::uint8_t> bytes = {audio.codec};
    bytes.insert(bytes.end(), audio.payload.begin(), audio.payload.end());
    frames.push_back(std::move(bytes));
  }
  return frames;
}

void BM_PlaybackCallback(benchmark::State& state) {
  const auto peers = static_cast<std::uint32_t>(state.range(0));
  auto socket = UdpSocket::bind("127.0.0.1", 0);
  auto shared = std::make_shared<SessionShared>(SessionConfig{}, std::move(*socket));
  for (std::uint32_t id = 1; id <= peers; ++id) {
    auto peer = *make_peer(id, "peer", "udp", 2);
    shared->peers.with([&](PeerTable& table) { table[id] = peer; });
  }
  const auto frames = opus_frames(256);
  PlaybackCallbackState playback(shared, 2);
  std::vector<float> buffer(128 * 2);
  std::uint16_t sequence = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // Keep every buffer fed as the receive thread would, outside the measured time.
    for (const auto& peer : peer_snapshot(*shared)) {
      peer->jitter.with([&](JitterBuffer& jitter) {
        for (std::uint16_t s = sequence; jitter.held() < 3; ++s) jitter.insert(s, frames[s % frames.size()]);
      });
    }
    sequence = static_cast<std::uint16_t>(sequence + 2);
    state.ResumeTiming();
    playback_callback(playback, buffer);
    benchmark::DoNotOptimize(buffer.data());
  }
}
BENCHMARK(BM_PlaybackCallback)->Arg(1)->Arg(4)->Arg(8);

void BM_EncodeFrame(benchmark::State& state) {
  const bool pcm16 = state.range(0) == 1;
  auto encoder = FrameEncoder::create(256000, pcm16);
  std::vector<std::uint8_t> packet;
  int index = 0;
  for (auto _ : state) {
    auto frame = tone_frame(index++);
    benchmark::DoNotOptimize(encoder->encode(1, frame, packet));
  }
  state.SetLabel(pcm16 ? "pcm16" : "opus");
}
BENCHMARK(BM_EncodeFrame)->Arg(0)->Arg(1);

}  // namespace
}  // namespace ondara
