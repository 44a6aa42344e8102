#pragma once
// ZrAudioMeta: the audio metadata object a music record may embed under
// "audio_meta". Its layout is the service's; the client registers no type
// for it, so a record's sub-record never loads as one and a track holds
// none in practice.
//
// Thread safety: none; an object belongs to one thread at a time.

#include "object/zrobject.h"

class ZrAudioMeta : public ZrObject {
 public:
  ZrAudioMeta();
  ~ZrAudioMeta() override;
};
