#pragma once
// ZR::ZrUpdateHandler: the host's side of the self-update: it prompts the user,
// shows the installation dialog and ends the program for the installer.

namespace ZR {

class ZrUpdateHandler {
 public:
  ZrUpdateHandler() = default;
  ZrUpdateHandler(const ZrUpdateHandler&) = default;
  ZrUpdateHandler& operator=(const ZrUpdateHandler&) = default;
  virtual ~ZrUpdateHandler() = default;

  // True: the host will answer through ZrClient::setUpdatePromptResult.
  virtual bool updateRequired(const wchar_t* text, const wchar_t* upgradeText, bool force) = 0;
  virtual void handleUpdateError() = 0;
  virtual void showInstallationDialog() = 0;
  virtual void closeInstallationDialog() = 0;
  virtual void exitApplicationAfterUpdate(const wchar_t* installer) = 0;
  // Whether the downloaded installer at the path carries an accepted signature.
  virtual bool isVerified(const wchar_t* path) = 0;
};

}  // namespace ZR
