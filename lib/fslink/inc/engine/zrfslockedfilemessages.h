#pragma once
// ZrFsLockedFileMessages: how the sync engine asks the user interface to
// show or hide its message about a file that another program holds (the
// upload queue's message functions, which reach the registered message
// publisher when there is one). Paths are full local paths.
//
// Thread safety: any thread; the implementation guards its own state.

#include <string>

class ZrFsLockedFileMessages {
 public:
  virtual ~ZrFsLockedFileMessages() = default;

  // Whether a message publisher is registered.
  virtual bool hasPublisher() = 0;
  virtual void publishLockedFileDownloadMessage(const std::wstring& path) = 0;
  virtual void publishHideLockedFileMessage(const std::wstring& path) = 0;
};
