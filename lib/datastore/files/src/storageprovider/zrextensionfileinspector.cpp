#include "storageprovider/zrextensionfileinspector.h"

#include "util/zrpath.h"

ZrMediaType ZrExtensionFileInspector::mediaType(const ZrPath& file) { return ZrMediaType::fromPath(file); }
