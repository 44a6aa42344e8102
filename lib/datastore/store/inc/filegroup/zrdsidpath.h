#pragma once
// Building and taking apart the datastore paths of stored versions
// ("/zr/12/docs/a.txt" + "/" + "!7_101").
//
// Thread safety: plain functions; any thread.

#include <string>
#include <utility>

#include "dsid/zrdsid.h"

// The base path followed by the components of child split at "/".
ZrDsId joinDsIdPath(const ZrDsId& base, const std::wstring& child);
// The parent path and the text after the last separator ("/a/b" gives "/a"
// and "b"; "/a" gives "/" and "a").
std::pair<ZrDsId, std::wstring> splitDsIdPath(const ZrDsId& path);
