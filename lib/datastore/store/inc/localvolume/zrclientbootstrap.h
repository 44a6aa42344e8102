#pragma once
// ZrClientBootstrap: the first filling of a newly created client volume with
// what it needs from the server. The local volume runs it from open, without
// its state lock, once the new volume info has been committed; it may call
// back into the volume.
//
// Thread safety: called on the opening thread.

class ZrLocalVolume;

class ZrClientBootstrap {
 public:
  virtual ~ZrClientBootstrap() = default;
  virtual void bootstrapClient(ZrLocalVolume& volume) = 0;
};
