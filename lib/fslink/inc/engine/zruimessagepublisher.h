#pragma once
// ZrUiMessagePublisher: the sync engine's way of asking the user interface
// to show or hide a message (a file kept locked by another program, a root
// folder that went missing, a shared folder that moved ...). The client
// library's adapter implements it by forwarding each call, in the same
// order, to the publisher the desktop application registered; the engine's
// manager holds it, and there may be none. Paths and ids arrive as texts.
//
// Thread safety: called on the engine's threads (the "fs" pool, the
// download side); a call may block until the user interface has taken the
// message, so callers make it without holding a lock.

#include <string>

class ZrUiMessagePublisher {
 public:
  virtual void showLockedFileUploadMessage(const std::wstring& path) = 0;
  virtual void showLockedFileDownloadMessage(const std::wstring& path) = 0;
  virtual void showMissingRootMessage(const std::wstring& path) = 0;
  virtual void showFolderChangedBucketMessage(const std::wstring& text1, const std::wstring& text2) = 0;
  virtual void showDaemonErrorMessage() = 0;
  virtual void showIntallationErrorMessage() = 0;
  virtual void showSharedFolderMovedMessage(const std::wstring& path) = 0;
  virtual void showSharedFolderNestedMessage(const std::wstring& text1, const std::wstring& text2) = 0;
  virtual void showSharedFolderNoLongerSyncedMessage(const std::wstring& path) = 0;
  virtual void showSharedFolderRenamedMessage(const std::wstring& path) = 0;
  virtual void showVolumeIdConflictMessage(const std::wstring& text1, const std::wstring& text2) = 0;
  virtual void hideLockedFileMessage(const std::wstring& path) = 0;
  virtual ~ZrUiMessagePublisher() = default;
};
