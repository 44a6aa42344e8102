#pragma once
// ZrDefaultRecordSchemas: the record-schema documents built into the program,
// one per record database of the client. Each is an XML text with the root
// "zr_conf" holding one "record_schemas" element, which tells the database
// backends which fields of which record types are shredded (kept beside the
// packed record so they can be indexed) and which indexes exist. The
// database backends' schema loader parses the chosen document when the
// database is created or opened.
//
// - fileCacheDatabase: no base type, no schemas, no indexes.
// - syncEngineDatabase: records of ZrFsInfo.
// - localVolumeDatabase: datastore objects, their memberships, file infos,
//   file groups, collections and permission sets.
//
// Thread safety: the texts are created on first use and never change; any
// thread may read them.

#include <string>

class ZrDefaultRecordSchemas {
 public:
  static const std::wstring& fileCacheDatabase();
  static const std::wstring& syncEngineDatabase();
  static const std::wstring& localVolumeDatabase();

  ZrDefaultRecordSchemas() = delete;
};
