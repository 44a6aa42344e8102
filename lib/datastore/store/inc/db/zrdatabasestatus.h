#pragma once
// ZrDatabaseStatus: the result of every record and transaction operation of
// a database (ZrDatabase, ZrTxn). Callers that retry treat DBS_FAILURE as
// worth another attempt and DBS_INVALID_REQUEST and DBS_DAMAGED as final.
//
// Constants only; zrDatabaseStatusName is safe from any thread.

#include <cstdint>
#include <string>

enum [[nodiscard]] ZrDatabaseStatus : int32_t{
    // Done; for hasRecord: the record exists.
    DBS_SUCCESS = 0,
    // No record under the path.
    DBS_NOT_FOUND = 1,
    // The database is not open.
    DBS_NOT_OPEN = 2,
    // The back end refuses the request as such; not to be retried.
    DBS_INVALID_REQUEST = 3,
    // The operation failed, or this database does not support it.
    DBS_FAILURE = 4,
    // What is stored is damaged: bytes that are not a valid record, or a page
    // that fails its checksum. The back end has logged it and counted it
    // (ZrDamagedRecords); a read answers this instead of handing out the
    // record, and a query delivers the records that are whole and then
    // answers this.
    DBS_DAMAGED = 5,
};

// "DBS_SUCCESS", "DBS_NOT_FOUND", ...; a value without a name prints as its
// decimal number.
std::wstring zrDatabaseStatusName(int32_t status);
