#include "fssync/zruimessagepublisheradapter.h"

#include "api/zrfsuimessagepublisher.h"

namespace ZRIMPL {

void ZrUiMessagePublisherAdapter::showLockedFileUploadMessage(const std::wstring& path) {
  if (m_publisher != nullptr) m_publisher->showLockedFileUploadMessage(path.c_str());
}

void ZrUiMessagePublisherAdapter::showLockedFileDownloadMessage(const std::wstring& path) {
  if (m_publisher != nullptr) m_publisher->showLockedFileDownloadMessage(path.c_str());
}

void ZrUiMessagePublisherAdapter::showMissingRootMessage(const std::wstring& path) {
  if (m_publisher != nullptr) m_publisher->showMissingRootMessage(path.c_str());
}

void ZrUiMessagePublisherAdapter::showFolderChangedBucketMessage(const std::wstring& text1, const std::wstring& text2) {
  if (m_publisher != nullptr) m_publisher->showFolderChangedBucketMessage(text1.c_str(), text2.c_str());
}

void ZrUiMessagePublisherAdapter::showDaemonErrorMessage() {
  if (m_publisher != nullptr) m_publisher->showDaemonErrorMessage();
}

void ZrUiMessagePublisherAdapter::showIntallationErrorMessage() {
  if (m_publisher != nullptr) m_publisher->showIntallationErrorMessage();
}

void ZrUiMessagePublisherAdapter::showSharedFolderMovedMessage(const std::wstring& path) {
  if (m_publisher != nullptr) m_publisher->showSharedFolderMovedMessage(path.c_str());
}

void ZrUiMessagePublisherAdapter::showSharedFolderNestedMessage(const std::wstring& text1, const std::wstring& text2) {
  if (m_publisher != nullptr) m_publisher->showSharedFolderNestedMessage(text1.c_str(), text2.c_str());
}

void ZrUiMessagePublisherAdapter::showSharedFolderNoLongerSyncedMessage(const std::wstring& path) {
  if (m_publisher != nullptr) m_publisher->showSharedFolderNoLongerSyncedMessage(path.c_str());
}

void ZrUiMessagePublisherAdapter::showSharedFolderRenamedMessage(const std::wstring& path) {
  if (m_publisher != nullptr) m_publisher->showSharedFolderRenamedMessage(path.c_str());
}

void ZrUiMessagePublisherAdapter::showVolumeIdConflictMessage(const std::wstring& text1, const std::wstring& text2) {
  if (m_publisher != nullptr) m_publisher->showVolumeIdConflictMessage(text1.c_str(), text2.c_str());
}

void ZrUiMessagePublisherAdapter::hideLockedFileMessage(const std::wstring& path) {
  if (m_publisher != nullptr) m_publisher->hideLockedFileMessage(path.c_str());
}

}  // namespace ZRIMPL
