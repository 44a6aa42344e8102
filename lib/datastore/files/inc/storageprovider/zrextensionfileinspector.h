#pragma once
// ZrExtensionFileInspector: the media type of a file from the extension of
// its name (the text from the last "." after the last separator), through
// the fixed table of ZrMediaType, ignoring letter case; application/
// octet-stream when no row matches or there is no extension. The file itself
// is never opened.
//
// Thread safety: keeps no state; any thread.

#include "storageprovider/zrfileinspector.h"

class ZrExtensionFileInspector : public ZrFileInspector {
 public:
  ZrMediaType mediaType(const ZrPath& file) override;
};
