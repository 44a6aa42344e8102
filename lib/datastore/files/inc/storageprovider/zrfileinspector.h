#pragma once
// ZrFileInspector: tells what kind of contents a local file holds, as a media
// type. ZrExtensionFileInspector (storageprovider/zrextensionfileinspector.h)
// judges by the file name's extension alone.
//
// Thread safety: the implementation's.

#include "storage/zrmediatype.h"

class ZrPath;

class ZrFileInspector {
 public:
  ZrFileInspector() = default;
  ZrFileInspector(const ZrFileInspector&) = delete;
  ZrFileInspector& operator=(const ZrFileInspector&) = delete;
  virtual ~ZrFileInspector() = default;

  virtual ZrMediaType mediaType(const ZrPath& file) = 0;
};
