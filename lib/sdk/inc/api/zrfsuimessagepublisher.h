#pragma once
// ZR::ZrFsUiMessagePublisher: the host's side of the sync engine's messages to
// the user. Called on whichever engine thread raises them: the host must be
// safe to call from such threads. The destructor is the last slot.

namespace ZR {

class ZrFsUiMessagePublisher {
 public:
  ZrFsUiMessagePublisher() = default;
  ZrFsUiMessagePublisher(const ZrFsUiMessagePublisher&) = default;
  ZrFsUiMessagePublisher& operator=(const ZrFsUiMessagePublisher&) = default;

  virtual void showLockedFileUploadMessage(const wchar_t* path) = 0;
  virtual void showLockedFileDownloadMessage(const wchar_t* path) = 0;
  virtual void showMissingRootMessage(const wchar_t* path) = 0;
  virtual void showFolderChangedBucketMessage(const wchar_t* text1, const wchar_t* text2) = 0;
  virtual void showDaemonErrorMessage() = 0;
  virtual void showIntallationErrorMessage() = 0;
  virtual void showSharedFolderMovedMessage(const wchar_t* path) = 0;
  virtual void showSharedFolderNestedMessage(const wchar_t* text1, const wchar_t* text2) = 0;
  virtual void showSharedFolderNoLongerSyncedMessage(const wchar_t* path) = 0;
  virtual void showSharedFolderRenamedMessage(const wchar_t* path) = 0;
  virtual void showVolumeIdConflictMessage(const wchar_t* text1, const wchar_t* text2) = 0;
  virtual void hideLockedFileMessage(const wchar_t* path) = 0;

  virtual ~ZrFsUiMessagePublisher() = default;
};

}  // namespace ZR
