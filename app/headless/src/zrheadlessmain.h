#pragma once
// ZrHeadlessMain: one run of nimbulark-headless, from the command line to
// the exit status. It reads the password from its file, prepares and locks
// the data folder (ZrHeadlessDataFolder), sends the log to the data folder's
// "logs/nimbulark-headless.log" (10 MiB, 5 dated backups), registers the
// record types and starts the protocol as the desktop agent, starts the
// client (ZrHeadlessClient), prints the ready line and waits for SIGTERM or
// SIGINT; then it stops the client and returns 0 (also when the signal came
// while the client was still starting). Every failure to start is one
// "nimbulark-headless: ..." line on standard error and the status
// kExitStartFailed; a bad command line is kExitUsage. The data folder is its
// user's alone (0700, see ZrHeadlessDataFolder); the creation mask is left as
// it was started with, since it also applies to what the engine writes into
// the synced folders.
//
// Thread safety: run is called once, on the main thread, with SIGTERM and
// SIGINT blocked in every thread (blockStopSignals, before any thread
// starts); run waits for them with sigwait.

#include <string>

#include "zrheadlessoptions.h"

class ZrHeadlessMain {
 public:
  static constexpr int kExitOk = 0;
  static constexpr int kExitStartFailed = 1;
  static constexpr int kExitUsage = 2;
  // The log file's rotation.
  static constexpr int64_t kLogFileMaxSize = int64_t{10} << 20;
  static constexpr int kLogFileBackups = 5;
  // The agent this client logs in as, and its version.
  static constexpr wchar_t kAgentName[] = L"desktop";
  static constexpr int kAgentMajorVersion = 3;
  static constexpr int kAgentMinorVersion = 1;
  // What each line the program prints starts with.
  static constexpr char kLinePrefix[] = "nimbulark-headless";
  // How often the main thread takes the client's results while it runs.
  static constexpr int kPollMilliseconds = 200;

  // Blocks SIGTERM and SIGINT in the calling thread; call first in main.
  static void blockStopSignals();

  ZrHeadlessMain(std::string programName, ZrHeadlessOptions options);
  ZrHeadlessMain(const ZrHeadlessMain&) = delete;
  ZrHeadlessMain& operator=(const ZrHeadlessMain&) = delete;

  // The whole run; the process's exit status.
  int run();

 private:
  int runClient();
  // One line on standard error (and in the log once it is set up);
  // kExitStartFailed.
  int fail(const std::string& message);

  const std::string m_programName;
  const ZrHeadlessOptions m_options;
  bool m_logging = false;
};
