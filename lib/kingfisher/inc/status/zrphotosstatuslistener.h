#pragma once
// ZrPhotosStatusListener: what the photos status manager tells the client's
// file module. statusText receives each new photo status text.
//
// Thread safety: called on the thread that delivered the sync event, never
// with the manager's lock held, so an implementation may call the manager.

#include <string>

class ZrPhotosStatusListener {
 public:
  virtual ~ZrPhotosStatusListener() = default;
  // The transfer status changed; the manager itself reports through
  // statusText.
  virtual void statusChanged() {}
  // The new status text; valid for the call only.
  virtual void statusText(const std::wstring& text) = 0;
};
