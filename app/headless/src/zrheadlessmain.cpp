/*
 * Carries one run of the program from parsed options to its exit status. run answers help and
 * usage errors itself and otherwise enters runClient, which prepares the data folder and the log,
 * starts the client and polls it until a stop signal comes. That wait takes signals with
 * sigtimedwait and not with a handler, so blockStopSignals must have run first. Failed starts go
 * through fail, which reports them and gives the exit status.
 */
#include "zrheadlessmain.h"

#include <signal.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <utility>

#include "exception/zrexception.h"
#include "log/zrlog.h"
#include "log/zrlogmanager.h"
#include "logfile/zrfileappender.h"
#include "text/zrunicode.h"
#include "zrheadlessclient.h"
#include "zrheadlessdatafolder.h"

namespace {

ZrLogger* headlessMainLog() {
  static ZrLogger* const logger = zrGetLogger(L"headless.main");
  return logger;
}

void printHeadlessLine(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  // Output to a pipe is buffered in blocks, so without the flush a program waiting for the ready
  // line might not see it.
  std::fflush(stdout);
}

// The first line of the file, without its line end; false when the file
// cannot be read or the line is empty.
bool readPassword(const std::string& file, std::string& out) {
  std::ifstream in(file, std::ios::binary);
  // getline stops at the line feed, so a file with Windows line ends leaves a carriage return,
  // removed below: "abc\r\n" gives "abc".
  if (!in || !std::getline(in, out)) return false;
  while (!out.empty() && (out.back() == '\r' || out.back() == '\n')) out.pop_back();
  return !out.empty();
}

// Takes the client's results until SIGTERM or SIGINT comes.
void waitForHeadlessStopSignal(ZrHeadlessClient& client) {
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  timespec gap{};
  gap.tv_sec = ZrHeadlessMain::kPollMilliseconds / 1000;
  // tv_nsec must stay below one second, hence the split: 1500 ms would give 1 s and 500000000 ns.
  gap.tv_nsec = static_cast<long>(ZrHeadlessMain::kPollMilliseconds % 1000) * 1000000L;
  int received = -1;
  while (received != SIGTERM && received != SIGINT) {
    client.poll();
    // This is also the pause between polls. It gives -1 when the gap passes without a signal, and
    // the loop polls again; a signal already pending from the start is returned at once.
    received = sigtimedwait(&stop, nullptr, &gap);
  }
  ZR_LOG(headlessMainLog(), ZR_LOG_INFO, L"stopping on " << (received == SIGTERM ? L"SIGTERM" : L"SIGINT"));
}

}  // namespace

void ZrHeadlessMain::blockStopSignals() {
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  // Threads made later inherit this mask. A blocked signal stays pending instead of ending the
  // process.
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
}

ZrHeadlessMain::ZrHeadlessMain(std::string programName, ZrHeadlessOptions options)
    : m_programName(std::move(programName)), m_options(std::move(options)) {}

int ZrHeadlessMain::fail(const std::string& message) {
  std::fputs((std::string(ZrHeadlessMain::kLinePrefix) + ": " + message + "\n").c_str(), stderr);
  std::fflush(stderr);
  // Until runClient has set up the log file, a failure goes to stderr alone.
  if (m_logging) ZR_LOG(headlessMainLog(), ZR_LOG_ERROR, L"start failed: " << zr::fromSystemPath(message));
  return kExitStartFailed;
}

int ZrHeadlessMain::run() {
  switch (m_options.getAction()) {
    case ZrHeadlessOptions::Action::kHelp:
      std::fputs(ZrHeadlessOptions::usage(m_programName).c_str(), stdout);
      std::fflush(stdout);
      return kExitOk;
    case ZrHeadlessOptions::Action::kUsageError:
      std::fputs((std::string(ZrHeadlessMain::kLinePrefix) + ": " + m_options.getError() + "\nTry '" + m_programName +
                  " --help'.\n")
                     .c_str(),
                 stderr);
      return kExitUsage;
    case ZrHeadlessOptions::Action::kRun:
      break;
  }
  // By the time a handler here runs, unwinding has destroyed runClient's locals: the client is
  // stopped and the folder's lock given back before the failure is reported.
  try {
    return runClient();
  } catch (const std::exception& e) {
    return fail(e.what());
  } catch (const ZrException& e) {
    return fail(zr::toSystemPath(e.message()));
  }
}

int ZrHeadlessMain::runClient() {
  std::string password;
  // Read before the data folder is touched, so a wrong password path leaves nothing behind on
  // disk.
  if (!readPassword(m_options.getPasswordFile(), password)) {
    return fail("cannot read a password from " + m_options.getPasswordFile());
  }
  ZrHeadlessDataFolder dataFolder(m_options.getDataFolder());
  std::string error;
  if (!dataFolder.prepare(error)) return fail(error);
  // Taken before the log is opened, so a second process on the same folder ends here without
  // writing to the first one's log.
  if (!dataFolder.lock()) {
    return fail("another nimbulark-headless uses the data folder " + dataFolder.path() + "; stop it first");
  }
  const std::wstring logFile = zr::fromSystemPath(dataFolder.sub(ZrHeadlessDataFolder::kLogFolderName) + "/" +
                                                  ZrHeadlessDataFolder::kLogFileName);
  ZrLogManager::instance()->replaceConfiguration(
      [&logFile](ZrLogger& root) {
        root.setLevel(ZR_LOG_INFO);
        root.addAppender(std::make_unique<ZrFileAppender>(logFile, kLogFileMaxSize, kLogFileBackups,
                                                          ZrFileAppender::FinalLink::Refuse));
      },
      [] {});
  m_logging = true;
  ZR_LOG(headlessMainLog(), ZR_LOG_INFO,
         L"nimbulark-headless starting: data folder " << zr::fromSystemPath(dataFolder.path()));

  // Stays kExitOk when a stop signal ends the start early; only a failed start changes it.
  int status = kExitOk;
  {
    // The client keeps a reference to dataFolder, so it lives in this inner block and is gone
    // before the folder and its lock are.
    ZrHeadlessClient client(m_options, dataFolder);
    if (!client.start(password, error)) {
      // A stop asked for during the start is a stop, not a failed start.
      if (client.stopAsked()) {
        ZR_LOG(headlessMainLog(), ZR_LOG_INFO, L"stopping during the start");
      } else {
        status = fail(error);
      }
    } else {
      std::string roots;
      // The comma goes before each id but the first: "/zr/1" and "/zr/2" give "/zr/1,/zr/2".
      for (const std::string& id : client.rootIds()) roots += (roots.empty() ? "" : ",") + id;
      printHeadlessLine(std::string(ZrHeadlessMain::kLinePrefix) + " ready user=" + std::to_string(client.userId()) +
                        " workspace=" + client.workspaceId() + " roots=" + roots + " data=" + dataFolder.path());
      waitForHeadlessStopSignal(client);
    }
    // Reached after a failed start too, where it undoes what was started. The destructor's own
    // stop then finds nothing left to do.
    client.stop();
  }
  ZR_LOG(headlessMainLog(), ZR_LOG_INFO, L"stopped");
  // Comes after the client's end and the last log line, since both still write to the log.
  ZrLogManager::instance()->shutdown();
  return status;
}
