#pragma once
// What the record's source files share beyond the public headers: the
// record logger and its exception, the reader of a record's type path, and
// the generic paths of validation and packing on their own, which the tests
// hold against the short paths for the usual block shapes. Only the files
// of this folder and the record tests include it.
//
// Thread safety: as the record itself; the functions keep no state but the
// calling thread's.

#include <cstdint>

class ZrContigBuf;
class ZrLogger;
class ZrObjectType;

// "framework.record".
ZrLogger* zrRecordLogger();
// Logs and throws ZrRecordException(message).
[[noreturn]] void zrFailRecord(const wchar_t* message);
// Throws the buffer's exception for a read past its end, as ZrContigBuf's
// own readers do.
[[noreturn]] void zrFailPastEnd();

// The type named by the record block at root (the root type without one):
// the text from the type block's payload to its 0 byte or the buffer's end.
void zrLoadRecordType(const ZrContigBuf& buffer, uint32_t root, ZrObjectType& type);

// ZrRecord::validateBlock and ZrRecord::copyTree without their short paths:
// every block decoded and checked by the generic code. Same results, same
// exceptions, slower; for the tests.
void zrValidateBlockGeneric(const ZrContigBuf& buffer, uint32_t offset, uint32_t depth);
uint32_t zrCopyTreeGeneric(const ZrContigBuf& src, uint32_t root, ZrContigBuf& dst);
