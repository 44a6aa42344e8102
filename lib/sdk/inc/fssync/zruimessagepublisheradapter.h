#pragma once
// ZRIMPL::ZrUiMessagePublisherAdapter: the sync engine's message interface
// over the application's ZR::ZrFsUiMessagePublisher: each of the twelve
// engine messages goes, with its texts in the same order, to the
// application's operation of the same name. A null publisher drops them.
//
// Thread safety: called on the engine's threads; the application's
// publisher must be safe to call from them.

#include <string>

#include "engine/zruimessagepublisher.h"

namespace ZR {
class ZrFsUiMessagePublisher;
}

namespace ZRIMPL {

class ZrUiMessagePublisherAdapter : public ZrUiMessagePublisher {
 public:
  explicit ZrUiMessagePublisherAdapter(ZR::ZrFsUiMessagePublisher* publisher) : m_publisher(publisher) {}

  void showLockedFileUploadMessage(const std::wstring& path) override;
  void showLockedFileDownloadMessage(const std::wstring& path) override;
  void showMissingRootMessage(const std::wstring& path) override;
  void showFolderChangedBucketMessage(const std::wstring& text1, const std::wstring& text2) override;
  void showDaemonErrorMessage() override;
  void showIntallationErrorMessage() override;
  void showSharedFolderMovedMessage(const std::wstring& path) override;
  void showSharedFolderNestedMessage(const std::wstring& text1, const std::wstring& text2) override;
  void showSharedFolderNoLongerSyncedMessage(const std::wstring& path) override;
  void showSharedFolderRenamedMessage(const std::wstring& path) override;
  void showVolumeIdConflictMessage(const std::wstring& text1, const std::wstring& text2) override;
  void hideLockedFileMessage(const std::wstring& path) override;

  ZR::ZrFsUiMessagePublisher* getPublisher() const { return m_publisher; }

 private:
  ZR::ZrFsUiMessagePublisher* const m_publisher;
};

}  // namespace ZRIMPL
