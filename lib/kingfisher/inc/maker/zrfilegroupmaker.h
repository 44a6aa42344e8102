#pragma once
// ZrFileGroupMaker: makes the datastore object of a new file, of the record
// class the maker stands for (a plain file group, a photo, a music track).
// ZrFileGroupMakerRegistry (maker/zrfilegroupmakerregistry.h) picks the
// maker for a file by its media type.
//
// Thread safety: makers keep no state; create may be called from any thread.

#include <memory>

class ZrFileGroup;

class ZrFileGroupMaker {
 public:
  ZrFileGroupMaker() = default;
  ZrFileGroupMaker(const ZrFileGroupMaker&) = delete;
  ZrFileGroupMaker& operator=(const ZrFileGroupMaker&) = delete;
  virtual ~ZrFileGroupMaker() = default;

  // A new, empty object; the caller owns it.
  virtual std::unique_ptr<ZrFileGroup> create() const = 0;
};
