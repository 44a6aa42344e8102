#pragma once
// ZR::ZrView: the base of the live views over the datastore's named queries.
// Views are released through the module that made them, never deleted by the
// host.

namespace ZR {

class ZrView {
 public:
  ZrView() = default;
  ZrView(const ZrView&) = default;
  ZrView& operator=(const ZrView&) = default;

 protected:
  virtual ~ZrView() = default;
};

}  // namespace ZR
