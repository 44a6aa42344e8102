#pragma once
// ZrNetworkStatusFunctor: the callback of a test connection (see
// ZrTestConnection). It is told exactly once whether the host and port could
// be reached: true when the TCP connect completed, false when it was
// refused, timed out, was cancelled or could not be started.
//
// Thread safety: the call comes on the thread that started the test when the
// connect ends at once, otherwise on a reactor thread of the connector's
// reactor. It must not block: a reactor thread waits for it.

class ZrNetworkStatusFunctor {
 public:
  virtual ~ZrNetworkStatusFunctor() = default;

  // The outcome of the test: true when the host was reached.
  virtual void operator()(bool reached) = 0;

 protected:
  ZrNetworkStatusFunctor() = default;
  ZrNetworkStatusFunctor(const ZrNetworkStatusFunctor&) = default;
  ZrNetworkStatusFunctor& operator=(const ZrNetworkStatusFunctor&) = default;
};
