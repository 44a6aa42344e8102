#include "constants/zrstartupconstants.h"

#include "object/zrversion.h"
#include "util/zrpath.h"

namespace zr {

// Never destroyed: components may still read them from exit handlers.

const ZrVersion& clientVersion() {
  static const ZrVersion* const version = new ZrVersion(2, 0, 44, 122879, 20140122);
  return *version;
}

const ZrVersion& builtInProtocolVersion() {
  static const ZrVersion* const version = new ZrVersion(5, 2, 0, 0, 0);
  return *version;
}

const ZrVersion& defaultProtocolVersion() {
  static const ZrVersion* const version = new ZrVersion(builtInProtocolVersion());
  return *version;
}

const ZrVersion& zeroVersion() {
  static const ZrVersion* const version = new ZrVersion();
  return *version;
}

const ZrPath& emptyPath() {
  static const ZrPath* const path = new ZrPath();
  return *path;
}

}  // namespace zr
