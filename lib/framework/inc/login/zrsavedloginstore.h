#pragma once
// ZrSavedLoginStore: where the login manager keeps the saved login so that
// it survives a restart. The datastore installs one that keeps it in the
// client's local volume (ZrLoginManager::setSavedLoginStore); without one
// nothing is saved.
//
// Thread safety: the manager calls it without its own lock, from any
// thread; an implementation guards its own state.

class ZrLoginInfo;

class ZrSavedLoginStore {
 public:
  virtual ~ZrSavedLoginStore() = default;
  // Makes the store usable (opens what it reads through); false, logged at
  // debug level, when it cannot be used yet.
  virtual bool open() = 0;
  // True with the saved login in out; false when none is saved. Throws
  // ZrException "Could not retrieve login object" when it cannot be read.
  virtual bool read(ZrLoginInfo& out) = 0;
  // Replaces the saved login (never its clear password). Throws ZrException
  // "Could not save login object" on a failure.
  virtual void write(const ZrLoginInfo& login) = 0;
  // Releases what open took; open may be called again.
  virtual void close() = 0;
};
