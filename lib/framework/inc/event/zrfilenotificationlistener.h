#pragma once
// ZrFileNotificationListener: receives the changes of one transfer list
// (uploads or downloads) from the sync status manager; the desktop
// application implements it once per direction. Both operations do nothing
// unless overridden.
//
// Thread-safety: called on the status manager's threads; the notification
// is valid for the call only.

class ZrFileNotification;

class ZrFileNotificationListener {
 public:
  virtual ~ZrFileNotificationListener();

  // An entry was added to the list or changed.
  virtual void onNotification(ZrFileNotification* notification);
  // An entry left the list.
  virtual void onRemoveNotification(ZrFileNotification* notification);
};
