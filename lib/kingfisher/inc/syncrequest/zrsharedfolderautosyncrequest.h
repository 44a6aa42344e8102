#pragma once
// ZrSharedFolderAutoSyncRequest: the request, made automatically rather
// than by the user, that another of the user's computers sync a shared
// folder. A kind of ZrSharedFolderSyncRequest with the same fields; only
// its type name tells it apart.
//
// Thread safety: none; a request belongs to one thread at a time.

#include "syncrequest/zrsharedfoldersyncrequest.h"

class ZrSharedFolderAutoSyncRequest : public ZrSharedFolderSyncRequest {};
