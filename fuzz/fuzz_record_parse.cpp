// Parses arbitrary bytes as a serialized record with validation. A record
// that parses must then read without any exception: walked field by field
// (every field also found by its own name), searched by other names and
// dumped; it is then merged, edited, packed, parsed again, and packed a
// second time, which must give the same bytes and the same object type, and
// its type, stored in a new record and parsed, must read back the same.
// Bytes that fail validation are also parsed without it (as trusted stores
// are), dumped, merged, and searched and edited by field name, which must
// end in the core's exceptions at worst. Every logger runs at the most
// verbose level (into an appender that drops the lines), so the dumps inside
// log statements run too.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>

#include "exception/zrexception.h"
#include "log/zrlog.h"
#include "log/zrlogappender.h"
#include "log/zrlogmanager.h"
#include "record/zrcontigbuf.h"
#include "record/zrmergeinfo.h"
#include "record/zrrecord.h"
#include "record/zrvalue.h"
#include "util/zrpath.h"
#include "zrfuzzlogging.h"

namespace {

// Reads every field, value and nested record; each field is also looked up
// by its own name, which must find that very field.
void walk(const ZrRecord& record, int depth) {
  if (depth > 20) return;
  (void)record.getObjectType();
  for (ZrRecordFieldIterator it = record.beginFields(); it.hasNext(); ++it) {
    it.next();
    const ZrRecordField& f = it.field();
    uint32_t index;
    if (record.findField(f.getName(), index).offset() != f.offset() || index != it.index()) std::abort();
    (void)f.getFlags();
    (void)f.getRevision();
    ZrValue v;
    if (f.getValue(v)) {
      uint64_t n;
      bool b;
      std::wstring s;
      ZrPath p;
      const uint8_t* bytes;
      uint32_t len;
      v.getInteger(n, ZrValue::kSignedBlock);
      v.getInteger(n, ZrValue::kUnsignedBlock);
      v.getBool(b);
      v.getString(s);
      v.getPath(p);
      v.getBinary(bytes, len);
    }
    ZrRecord sub(ZrRecord::kUnbound);
    if (f.getRecord(sub)) walk(sub, depth + 1);
  }
}

// Field names of every shape the searches tell apart: prefixes of each
// other, eight-byte prefixes shared, bytes above 0x7F.
const char* const kNames[] = {"", "a", "ab", "name", "parentId", "parentIdentity", "\xC3\xA9t\xC3\xA9", "\xFF"};

void search(const ZrRecord& record) {
  for (const char* name : kNames) {
    uint32_t index;
    (void)record.findField(name, index);
    (void)record.lookupField(name);
  }
}

void searchAndEdit(ZrRecord& record) {
  search(record);
  for (const char* name : kNames) record.getField(name).setUInt32(7, 0);
  record.getField("text").setUtf8("value");
}

// The text and XML dumps, and a merge of the record into a copy of itself
// and into an empty record under every merge type.
void dumpAndMerge(const ZrRecord& record) {
  std::wostringstream os;
  try {
    record.print(os);
  } catch (const ZrException&) {
  }
  try {
    record.printXml(os, 0);
  } catch (const ZrException&) {
  }
  for (int32_t type = ZrMergeInfo::kLocalSave; type <= ZrMergeInfo::kSyncDownload; ++type) {
    ZrMergeInfo info;
    info.type = type;
    info.volumeId = 3;
    try {
      ZrRecord self(record);
      ZrRecord::mergeRecords(record, self, info);
    } catch (const ZrException&) {
    }
    try {
      ZrRecord empty;
      ZrRecord::mergeRecords(record, empty, info);
    } catch (const ZrException&) {
    }
  }
}

std::shared_ptr<ZrContigBuf> bufferOf(const uint8_t* data, size_t size) {
  auto b = std::make_shared<ZrContigBuf>();
  b->appendBytes(data, uint32_t(size));
  return b;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool verbose = (zrfuzz::logEverythingNowhere(), true);
  (void)verbose;
  if (size > (1u << 20)) return 0;
  ZrRecord record(ZrRecord::kUnbound);
  try {
    record.parse(true, bufferOf(data, size));
  } catch (const ZrException&) {
    try {
      ZrRecord trusted(ZrRecord::kUnbound);
      trusted.parse(false, bufferOf(data, size));
      dumpAndMerge(trusted);
      searchAndEdit(trusted);
    } catch (const ZrException&) {
    }
    return 0;
  }
  try {
    // Validation vouches for every block a reader reaches (a sub-record
    // stored as binary is validated when it is taken, and refused quietly).
    walk(record, 0);
    search(record);
    std::wostringstream os;
    record.print(os);
    record.printXml(os, 0);
  } catch (const ZrException& e) {
    std::fprintf(stderr, "validated record failed to read: %ls\n", e.message().c_str());
    std::abort();
  }
  try {
    dumpAndMerge(record);
    ZrRecord edited(record);
    searchAndEdit(edited);
    record.pack();
  } catch (const ZrException&) {
    return 0;
  }
  const std::shared_ptr<ZrContigBuf> once = record.buffer();
  ZrRecord again(ZrRecord::kUnbound);
  try {
    again.parse(true, bufferOf(once->data(), once->size()));
  } catch (const ZrException&) {
    std::abort();  // a packed record must parse
  }
  if (again.getObjectType() != record.getObjectType()) std::abort();
  // The type written again from its parsed form, as a copy into another
  // record writes it, reads back as the same type.
  try {
    ZrRecord retyped;
    retyped.setObjectType(again.getObjectType(), true);
    retyped.pack();
    ZrRecord back(ZrRecord::kUnbound);
    back.parse(true, retyped.buffer());
    if (back.getObjectType() != again.getObjectType()) std::abort();
  } catch (const ZrException&) {
    std::abort();
  }
  again.pack();
  const std::shared_ptr<ZrContigBuf> twice = again.buffer();
  if (once->size() != twice->size() || std::memcmp(once->data(), twice->data(), once->size()) != 0) std::abort();
  return 0;
}
