#pragma once
// ZrResponseDelivery: what a ZrDatastoreResponseListener shares with the
// response tasks posted to it, so that a task can outlive the listener: the
// gate, and the link to the listener that releasing it clears.
//
// Thread safety: the link is read and cleared under the recursive mutex,
// which a task holds while it calls the listener; a listener may thus be
// released by its own callback (on a group it does not own).

#include <mutex>

#include "task/zrcountdown.h"

class ZrDatastoreResponseListener;

struct ZrResponseDelivery {
  explicit ZrResponseDelivery(ZrDatastoreResponseListener* target) : listener(target) {}

  ZrCountdown gate{1};
  std::recursive_mutex mutex;
  // Null once the listener is released; guarded by mutex.
  ZrDatastoreResponseListener* listener;
};
