#pragma once
// ZRIMPL::ZrUpdateHandlerAdapter: the core's self-update handler with the
// host's ZR::ZrUpdateHandler behind its user-facing operations: the
// installer's trust (isVerified), the prompt (updateRequired), the error,
// the installation dialog and the exit for the installer go to the host's
// operations of the same names; the download, the answer latch and the
// installation stay the core handler's (which copies the installer in
// blocks of kCopyChunkSize bytes).
//
// The update manager keeps the adapter for the life of the process, so the
// client that made it does not delete it: it detaches the host's handler
// (detachHost) when it goes, after which every host operation answers as
// the core's base does (nothing is trusted, the prompt refuses).
//
// Thread safety: the host's handler is read atomically on the update
// manager's thread and detached on the host's; detachHost waits for a call
// into the host that is under way.

#include <string>

#include "task/zrweakhandle.h"
#include "update/zrupdatehandler.h"

namespace ZR {
class ZrUpdateHandler;
}

namespace ZRIMPL {

class ZrUpdateHandlerAdapter : public ::ZrUpdateHandler {
 public:
  // The host's handler is not owned.
  explicit ZrUpdateHandlerAdapter(ZR::ZrUpdateHandler* host);
  ~ZrUpdateHandlerAdapter() override;

  bool isVerified(const std::wstring& installerPath) override;
  bool promptForUpdate(const std::wstring& versionText, const std::wstring& informationAddress, bool forced) override;
  void handleUpdateError() override;
  void showInstallationDialog() override;
  void closeInstallationDialog() override;
  void exitApplicationAfterUpdate(const std::wstring& text) override;

  // No host operation is called any more once this returns.
  void detachHost();

 private:
  ZR::ZrUpdateHandler* const m_host;
  ZrWeakAnchor m_hostAnchor;
};

}  // namespace ZRIMPL
