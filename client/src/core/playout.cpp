#include "core/playout.h"

#include <opus.h>

namespace ondara {

Result<PeerPlayout> PeerPlayout::create() {
  int status = OPUS_OK;
  OpusDecoder* decoder = opus_decoder_create(48000, channels, &status);
  if (status != OPUS_OK || decoder == nullptr) return make_error(opus_strerror(status));
  return PeerPlayout(decoder);
}

PeerPlayout::PeerPlayout(OpusDecoder* decoder) : decoder_(decoder) {}

PeerPlayout::~PeerPlayout() = default;

void PeerPlayout::DecoderDeleter::operator()(OpusDecoder* decoder) const { opus_decoder_destroy(decoder); }

}  // namespace ondara
