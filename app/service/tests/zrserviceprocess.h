#pragma once
// zrtest::ServiceProcess: the real nimbulark-service binary (ZR_SERVICE_BINARY)
// run as a child of the test, with its standard output and error captured
// in files of a folder the fixture owns. start spawns it with the given
// arguments and extra environment; waitReady waits, with a bound and no
// sleeps (the shared wait helpers), until its ready line appears or it
// exits; stop sends SIGTERM and waits for its exit status; kill ends it with
// SIGKILL. The destructor kills a child still running. setProgram runs
// another program of the project (nimbulark-headless) the same way.
//
// Thread safety: one test thread uses a fixture.

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "test_support/zrtempdir.h"

namespace zrtest {

class ServiceProcess {
 public:
  // What the child's exit looked like.
  struct Exit {
    bool exited = false;    // ended by exit (status), else by a signal
    int status = -1;        // exit status, or the signal's number
    bool timedOut = false;  // it had not ended within the bound (then killed)
  };

  ServiceProcess() = default;
  // The program and the start of its ready line, from the next start on.
  void setProgram(std::string binary, std::string readyPrefix) {
    m_binary = std::move(binary);
    m_readyPrefix = std::move(readyPrefix);
  }
  ~ServiceProcess();
  ServiceProcess(const ServiceProcess&) = delete;
  ServiceProcess& operator=(const ServiceProcess&) = delete;

  // Spawns the binary with args and the test's environment plus env
  // (replacing variables of the same name). False when it cannot be spawned.
  bool start(const std::vector<std::string>& args, const std::map<std::string, std::string>& env = {});
  // The file creation mask the child starts with from the next start on
  // (set by a shell that then runs the binary); by default it inherits the
  // test's.
  void setUmask(mode_t mask) { m_umask = mask; }

  // Waits for the ready line; false when the child ended first or the
  // bound passed.
  bool waitReady();
  // Waits for the child's end (it is expected to end on its own).
  Exit waitExit();
  // SIGTERM, then the child's end; SIGKILL when it does not end in time.
  Exit stop();
  // SIGKILL and the child's end.
  void kill();

  // Describes a service another process started (a test's child process
  // reaching its parent's service): its ready line is read from that
  // process's standard output file. Nothing is spawned or ended here.
  void adopt(const std::string& stdoutFile) { m_stdoutFile = stdoutFile; }
  std::string stdoutFile() const { return m_stdoutFile; }

  bool running() const { return m_pid > 0; }
  std::string stdoutText() const;
  std::string stderrText() const;
  // Lines of standard output that contain text.
  size_t countStdoutLines(const std::string& text) const;

  // From the ready line ("" or 0 before it).
  std::string readyValue(const std::string& key) const;
  uint16_t tlsPort() const;
  uint16_t plainPort() const;
  // 0 when the wipe status endpoint is off.
  uint16_t wipeStatusPort() const;
  // 0 when the update host is off.
  uint16_t updatePort() const;
  std::string caFile() const { return readyValue("ca"); }
  std::string dataFolder() const { return readyValue("data"); }

 private:
  // Collects the child's status when it has ended; true then.
  bool reap(int options);

  std::string m_binary = ZR_SERVICE_BINARY;
  std::string m_readyPrefix = "nimbulark-service ready ";
  TempDir m_output;
  int m_runs = 0;
  std::string m_stdoutFile;
  std::string m_stderrFile;
  pid_t m_pid = -1;
  Exit m_exit;
  std::optional<mode_t> m_umask;
};

}  // namespace zrtest
