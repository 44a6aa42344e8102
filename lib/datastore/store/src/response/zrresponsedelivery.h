#pragma once
// ZrResponseDelivery: what a ZrDatastoreResponseListener shares with the
// response tasks posted to it, so that a task can outlive the listener: the
// gate, and the link to the listener that releasing it clears.
//
// Thread safety: the link is read and cleared under the recursive mutex,
// which a task holds while it calls the listener; a listener may thus be
// released by its own callback (on a group it does not own).

#include "platform/zrmutex.h"
#include "task/zrcountdown.h"

class ZrDatastoreResponseListener;

struct ZrResponseDelivery {
  explicit ZrResponseDelivery(ZrDatastoreResponseListener* target) : listener(target) {}

  ZrCountdown gate{1};
  // Recursive: a task holds it while it calls the listener, and the callback
  // may delete the listener (execute -> deliver -> callback -> delete ->
  // ~ZrDatastoreResponseListener takes it again to clear the link).
  ZrRecursiveMutex mutex;
  // Null once the listener is released.
  ZrDatastoreResponseListener* listener ZR_GUARDED_BY(mutex);
};
