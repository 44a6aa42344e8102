#pragma once
// ZrConnectionThrottleConfigListener: told when the upload-throttle settings
// change (switched on or off, or a new utilization). Listeners register with
// ZrUploadThrottleSettings, which calls throttleConfigChanged under its
// listener lock on the thread that changed the settings; the listener reads
// the new settings back from it.

class ZrConnectionThrottleConfigListener {
 public:
  virtual ~ZrConnectionThrottleConfigListener() = default;

  virtual void throttleConfigChanged() = 0;

 protected:
  ZrConnectionThrottleConfigListener() = default;
  ZrConnectionThrottleConfigListener(const ZrConnectionThrottleConfigListener&) = default;
  ZrConnectionThrottleConfigListener& operator=(const ZrConnectionThrottleConfigListener&) = default;
};
