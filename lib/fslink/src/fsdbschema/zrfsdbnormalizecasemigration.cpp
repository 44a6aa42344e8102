/*
 * Copies each record and puts the path of a file record into upper case, leaving its other fields
 * as they were.
 */
#include "fsdbschema/zrfsdbnormalizecasemigration.h"

#include <string>

#include "object/zrrecordaccess.h"
#include "record/zrrecord.h"
#include "text/zrfilenamehandler.h"
#include "util/zrpath.h"

ZrFsDbNormalizeCaseMigration::ZrFsDbNormalizeCaseMigration() : ZrFsDbMigration(kName) {}

ZrFsDbNormalizeCaseMigration::~ZrFsDbNormalizeCaseMigration() = default;

bool ZrFsDbNormalizeCaseMigration::convert(const ZrRecord& source, ZrRecord& target) {
  target = source;
  // convertRecord turns such records away beforehand; reached directly, this keeps them as plain
  // copies.
  if (!isFsInfo(source)) return true;
  std::wstring text = readPath(source).getPath();
  ZrFileNameHandler::toUpper(text);
  ZrRecordAccess::setPath(target, kPathField, ZrPath(text), ZrRecordAccess::kKeepFlags);
  return true;
}
