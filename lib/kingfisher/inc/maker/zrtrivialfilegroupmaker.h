#pragma once
// ZrTrivialFileGroupMaker<T>: the maker whose objects are default-constructed
// T, a ZrFileGroup or one of its subclasses (ZrPhoto, ZrMusic).
//
// Thread safety: keeps no state; any thread.

#include <memory>
#include <type_traits>

#include "filegroup/zrfilegroup.h"
#include "maker/zrfilegroupmaker.h"

template <typename T>
class ZrTrivialFileGroupMaker : public ZrFileGroupMaker {
  static_assert(std::is_base_of_v<ZrFileGroup, T>, "a file group maker makes file groups");

 public:
  std::unique_ptr<ZrFileGroup> create() const override { return std::make_unique<T>(); }
};
