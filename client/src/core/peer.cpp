/*
 * Builds the shared peer record. make_peer first creates the peer's decoder and constructs the
 * record only if that succeeds; the name, jitter buffer and playout are each passed with
 * std::in_place to be built inside their Guarded wrappers.
 */
#include "core/peer.h"

#include <utility>

namespace ondara {

PeerInfo::PeerInfo(std::uint32_t id_, std::string name_, std::string transport_, std::uint64_t jitter_target_frames,
                   PeerPlayout playout_)
    : id(id_),
      transport(std::move(transport_)),
      name(std::in_place, std::move(name_)),
      jitter(std::in_place, jitter_target_frames),
      playout(std::in_place, std::move(playout_)) {}

Result<std::shared_ptr<PeerInfo>> make_peer(std::uint32_t id, std::string name, std::string transport,
                                            std::uint64_t jitter_target_frames) {
  auto playout = PeerPlayout::create();
  // A decoder failure returns here, before any PeerInfo exists.
  if (!playout) return playout.error();
  return std::make_shared<PeerInfo>(id, std::move(name), std::move(transport), jitter_target_frames,
                                    std::move(*playout));
}

}  // namespace ondara
