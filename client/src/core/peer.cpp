#include "core/peer.h"

#include <utility>

namespace ondara {

PeerInfo::PeerInfo(std::uint32_t id_, std::string name_, std::string transport_, std::uint64_t jitter_target_frames)
    : id(id_),
      transport(std::move(transport_)),
      name(std::in_place, std::move(name_)),
      jitter(std::in_place, jitter_target_frames) {}

}  // namespace ondara
