/*
 * Passes notices about locked files to the UI publisher under the file's long path name, and does
 * nothing when there is no publisher.
 */
#include "upload/zrfslockedfilemessages.h"

#include "engine/zruimessagepublisher.h"
#include "fsutil/zrfsfileutilities.h"

namespace {

// The path as it is named on disk, or the text given when that cannot be
// read.
std::wstring lockedFileMessagePath(const std::wstring& path) {
  std::wstring longPath;
  if (ZrFsFileUtilities::getLongPathName(longPath, path) == 0) return longPath;
  return path;
}

}  // namespace

void publishLockedFileUploadMessage(const std::wstring& path, ZrUiMessagePublisher* publisher) {
  if (publisher == nullptr) return;
  publisher->showLockedFileUploadMessage(lockedFileMessagePath(path));
}

void publishLockedFileDownloadMessage(const std::wstring& path, ZrUiMessagePublisher* publisher) {
  if (publisher == nullptr) return;
  publisher->showLockedFileDownloadMessage(lockedFileMessagePath(path));
}

// Converts the path just as the two show functions do, so the same file is named by the same text
// while the lookup gives the same answer.
void publishHideLockedFileMessage(const std::wstring& path, ZrUiMessagePublisher* publisher) {
  if (publisher == nullptr) return;
  publisher->hideLockedFileMessage(lockedFileMessagePath(path));
}
