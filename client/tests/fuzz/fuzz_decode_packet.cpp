// Every datagram the receive thread sees goes through decode_packet first.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "core/packet.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const ondara::Bytes datagram(data, size);
  const auto packet = ondara::decode_packet(datagram);
  if (!packet) return 0;
  // Whatever is accepted must re-encode to a prefix of the datagram.
  std::vector<std::uint8_t> again;
  ondara::encode_packet(*packet, again);
  if (again.size() > size) std::abort();
  for (std::size_t i = 0; i < again.size(); ++i) {
    if (again[i] != data[i]) std::abort();
  }
  return 0;
}
