/*
 * Defines the constructor and destructor of ZrAudioMeta, both defaulted.
 */
#include "music/zraudiometa.h"

ZrAudioMeta::ZrAudioMeta() = default;
ZrAudioMeta::~ZrAudioMeta() = default;
