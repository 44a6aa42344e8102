#pragma once
// Registers the object types of the small records (branding, log request,
// web-link info). Called by zrRegisterDatastoreObjectTypes; calling it again
// changes nothing.

void zrRegisterSmallRecordObjectTypes();
