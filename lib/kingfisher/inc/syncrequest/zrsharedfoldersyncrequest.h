#pragma once
// ZrSharedFolderSyncRequest: the request that another of the user's
// computers sync a shared folder. It is the base request under a type of
// its own: the same fields, the same exchange (ZrFolderSyncRequestBase).
//
// Thread safety: none; a request belongs to one thread at a time.

#include "syncrequest/zrfoldersyncrequestbase.h"

class ZrSharedFolderSyncRequest : public ZrFolderSyncRequestBase {};
