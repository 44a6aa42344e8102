#pragma once
// Registers the object factories of the change records: ZrChange (parent
// ZrObject), its five kinds (parent ZrChange) and ZrChangeHistory (parent
// ZrObject). Calling it again changes nothing; the datastore library's
// registration function calls it.

void zrRegisterChangeObjectTypes();
