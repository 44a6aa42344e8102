#pragma once
// ZrUpdateHandler: carries out a mandatory update the update manager found:
// downloads the installer into the manager's private folder, asks whether
// it is trusted and whether the user agrees, and has the manager start it.
// The application reaches the user through the overridable operations; the
// client library's adapter forwards the last six of them (from isVerified
// on) to the application's handler.
//
// Nothing runs unless it was verified: the base isVerified answers false
// and the base prompt refuses, so a handler that overrides neither never
// starts anything. isVerified is given the path of the downloaded file as
// the handler holds it open ("/proc/self/fd/<n>"): what it checks there
// (ZrSignTrust::verifySigner) is exactly what is started, whatever is put
// under the file's name meanwhile.
//
// The user's refusals are counted in the ZrUpdateStatus record of the
// logged-in user's bucket, through the session given to the handler; from
// the third one on the prompt says the update is forced.
//
// Logs go to "libclient.UpdateHandler".
//
// Thread safety: startUpdate, handleDownloadComplete and the status-record
// operations run on the update manager's thread; setSession and
// setUserResponse may come from any thread (setUserResponse takes no lock,
// stores the answer and releases the waiting check). The lock guards the
// session and the manager. setSession waits for a use of the session it
// replaces that is under way on a check's thread (a status record read or
// saved, never the download or the prompt), and no use starts on it later,
// so the caller may free that session once setSession returns; it must not
// be called from inside such a use.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/zrmutex.h"
#include "platform/zrthreadannotations.h"
#include "task/zrcountdown.h"
#include "task/zrweakhandle.h"
#include "url/zrurlcopylistener.h"

class ZrDatastoreSession;
class ZrDownloadedFile;
class ZrUpdateManager;

class ZrUpdateHandler : public ZrURLCopyListener {
 public:
  // The installer is copied in chunks of this many bytes, each reported.
  static constexpr uint32_t kCopyChunkSize = 32768;
  // Refusals after which the prompt says forced.
  static constexpr uint16_t kForcedAfterDelays = 3;

  ZrUpdateHandler();
  ~ZrUpdateHandler() override;
  ZrUpdateHandler(const ZrUpdateHandler&) = delete;
  ZrUpdateHandler& operator=(const ZrUpdateHandler&) = delete;

  uint32_t getChunkSize() override { return kCopyChunkSize; }
  uint32_t getProgressInterval() override { return 1; }
  // Forwards to onProgress.
  void progress(int64_t copied, int64_t total) override;

  // Downloads the installer from the address the last check found and goes
  // on with handleDownloadComplete, or onDownloadFailed.
  virtual void startUpdate();
  // The progress hook of the installer's download: nothing by default.
  virtual void onProgress(int64_t /*copied*/, int64_t /*total*/) {}
  // The downloaded installer: verify, prompt, start or count the refusal.
  virtual void handleDownloadComplete(ZrDownloadedFile& installer);
  // The user's answer to a prompt that returned true.
  virtual void setUserResponse(bool accepted);
  virtual void onDownloadFailed() {}
  // Whether the installer at the path may be started: false by default.
  virtual bool isVerified(const std::wstring& installerPath);
  // Asks the user; false means accepted at once, true that the answer
  // comes through setUserResponse. By default no prompt is shown and the
  // update is refused.
  virtual bool promptForUpdate(const std::wstring& versionText, const std::wstring& informationAddress, bool forced);
  virtual void handleUpdateError() {}
  virtual void showInstallationDialog() {}
  virtual void closeInstallationDialog() {}
  virtual void exitApplicationAfterUpdate(const std::wstring& /*text*/) {}
  // A program the package manager installed is not replaced in place: the
  // update found is only announced. Nothing by default.
  virtual void announceUpdate(const std::wstring& /*versionText*/, const std::wstring& /*informationAddress*/) {}

  // The session of the status record (not owned; null: none yet). Returns
  // once no use of the session it replaces is under way.
  void setSession(ZrDatastoreSession* session) ZR_EXCLUDES(m_lock);
  // The user's refusals so far; 0 without a record.
  uint16_t getUpdateDelayCount() ZR_EXCLUDES(m_lock);
  // Counts one more refusal (the record is made when missing) and returns
  // the new count.
  uint16_t incrementUpdateDelayCount() ZR_EXCLUDES(m_lock);
  // Back to 0, when a record exists.
  void resetUpdateDelayCount() ZR_EXCLUDES(m_lock);

 private:
  friend class ZrUpdateManager;
  void setManager(ZrUpdateManager* manager) ZR_EXCLUDES(m_lock);
  ZrUpdateManager* manager() ZR_EXCLUDES(m_lock);
  ZrDatastoreSession* session() ZR_EXCLUDES(m_lock);
  // The session with a handle that stays alive while it is the handler's:
  // the session may be used only inside a scope on the handle.
  ZrDatastoreSession* session(ZrWeakHandle& inUse) ZR_EXCLUDES(m_lock);

  ZrMutex m_lock;
  ZrDatastoreSession* m_session ZR_GUARDED_BY(m_lock) = nullptr;
  // Alive while m_session is the handler's; invalidated (outside the lock)
  // when it is replaced.
  std::unique_ptr<ZrWeakAnchor> m_sessionAnchor ZR_GUARDED_BY(m_lock);
  ZrUpdateManager* m_manager ZR_GUARDED_BY(m_lock) = nullptr;
  std::atomic<bool> m_answer{true};
  ZrCountdown m_answerLatch{1};
};
