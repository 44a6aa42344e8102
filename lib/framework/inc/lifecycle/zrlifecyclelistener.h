#pragma once
// ZrLifecycleListener: a long-lived component that the lifecycle manager
// initialises, starts, stops and cleans up together with the others, in
// registration order (stop in reverse). Each phase runs on the thread that
// drives the lifecycle and returns when its work is done; components start
// their own threads in start and join them in stop. A phase reports failure
// by throwing.

#include <string>

class ZrLifecycleListener {
 public:
  explicit ZrLifecycleListener(std::wstring componentName) : m_lifecycleName(std::move(componentName)) {}
  virtual ~ZrLifecycleListener() = default;

  virtual void initialize() = 0;
  virtual void start() = 0;
  virtual void stop() = 0;
  virtual void cleanup() = 0;

  const std::wstring& lifecycleName() const { return m_lifecycleName; }

 private:
  std::wstring m_lifecycleName;
};
