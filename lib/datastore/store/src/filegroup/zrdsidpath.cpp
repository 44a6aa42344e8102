#include "filegroup/zrdsidpath.h"

#include "util/zrpath.h"

ZrDsId joinDsIdPath(const ZrDsId& base, const std::wstring& child) {
  ZrPath joined(base.getPath(), L'/');
  joined.append(child);
  return ZrDsId(joined);
}

std::pair<ZrDsId, std::wstring> splitDsIdPath(const ZrDsId& path) { return {ZrDsId(path.getParent()), path.getName()}; }
