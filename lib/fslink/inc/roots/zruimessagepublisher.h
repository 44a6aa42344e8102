#pragma once
// ZrUiMessagePublisher: how the sync engine asks the user interface to show
// a message (the client SDK's adapter forwards each call to the desktop's
// publisher). The engine manager holds one once the SDK module starts the
// engine; the parts of the engine call it only when one is held.
//
// Thread safety: called from the engine's pools; the implementation hands
// the calls to its own thread.

#include <string>

class ZrUiMessagePublisher {
 public:
  virtual void showLockedFileUploadMessage(const std::wstring& path) = 0;
  virtual void showLockedFileDownloadMessage(const std::wstring& path) = 0;
  virtual void showMissingRootMessage(const std::wstring& path) = 0;
  virtual void showFolderChangedBucketMessage(const std::wstring& folder, const std::wstring& bucket) = 0;
  virtual void showDaemonErrorMessage() = 0;
  virtual void showIntallationErrorMessage() = 0;
  virtual void showSharedFolderMovedMessage(const std::wstring& path) = 0;
  virtual void showSharedFolderNestedMessage(const std::wstring& nested, const std::wstring& containing) = 0;
  virtual void showSharedFolderNoLongerSyncedMessage(const std::wstring& path) = 0;
  virtual void showSharedFolderRenamedMessage(const std::wstring& path) = 0;
  virtual void showVolumeIdConflictMessage(const std::wstring& first, const std::wstring& second) = 0;
  virtual void hideLockedFileMessage(const std::wstring& path) = 0;
  virtual ~ZrUiMessagePublisher() = default;
};
