#pragma once
// ZrMediaInfo: media information a file group keeps beside its media type,
// one object per main media type ("mi_map" of ZrFileGroup). The base holds a
// single flag, the bool field "d" (default false, saved with its flags
// unchanged); ZrVideoInfo adds the state of a video's processing.
// createMediaInfo makes the object a media type calls for: a ZrVideoInfo
// for a video type, nothing for any other.
//
// Thread safety: none; an object belongs to one thread at a time (groups
// share objects through shared references, but a group belongs to one
// thread at a time too).

#include <memory>

#include "object/zrobject.h"

class ZrMediaType;

class ZrMediaInfo : public ZrObject {
 public:
  ZrMediaInfo() = default;
  ZrMediaInfo(const ZrMediaInfo&) = default;
  ZrMediaInfo& operator=(const ZrMediaInfo&) = default;
  ~ZrMediaInfo() override;

  void exchange(ZrRecordExchange& ex) override;

  // Stores the value in "d".
  virtual void set(bool value) { m_d = value; }
  // Nothing here; a subclass records that its processing state changed.
  virtual void updateStatus() {}

  bool get() const { return m_d; }

 private:
  bool m_d = false;
};

// A new ZrVideoInfo when the media type's main type is that of the video
// reference type ("video"); null otherwise.
std::shared_ptr<ZrMediaInfo> createMediaInfo(const ZrMediaType& type);
