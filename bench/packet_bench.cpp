/*
 * Times encode_packet and decode_packet on one audio packet with a 100-byte payload and fixed
 * header fields, one call per iteration.
 */
#include <benchmark/benchmark.h>

#include <vector>

#include "core/packet.h"

namespace ondara {
namespace {

// One received Opus-sized audio datagram, as the receive thread parses it per packet.
void BM_DecodeAudioPacket(benchmark::State& state) {
  const std::vector<std::uint8_t> payload(100, 0x5A);
  std::vector<std::uint8_t> datagram;
  // Encoded once before the loop, so only the decode is timed.
  encode_packet(Audio{7, 1234, 120 * 1234, 4, payload}, datagram);
  for (auto _ : state) {
    auto packet = decode_packet(datagram);
    benchmark::DoNotOptimize(packet);
  }
}
BENCHMARK(BM_DecodeAudioPacket);

void BM_EncodeAudioPacket(benchmark::State& state) {
  const std::vector<std::uint8_t> payload(100, 0x5A);
  // The same output vector is passed on every iteration rather than a fresh one.
  std::vector<std::uint8_t> buffer;
  for (auto _ : state) {
    encode_packet(Audio{7, 1234, 120 * 1234, 4, payload}, buffer);
    benchmark::DoNotOptimize(buffer.data());
  }
}
BENCHMARK(BM_EncodeAudioPacket);

}  // namespace
}  // namespace ondara
