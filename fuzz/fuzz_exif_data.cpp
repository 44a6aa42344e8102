// Feeds arbitrary bytes to the readers of a photo's EXIF data, as a damaged
// or hostile record from the service or a peer would arrive:
// - the bytes as a record, parsed with validation: the EXIF object loads
//   from it without any exception (every field is optional), and what it
//   read survives a save into a new record, packing and parsing again
//   unchanged; the record also loads as a photo (its edit steps and their
//   red-eye regions, the edit description and hash), and its "exif" and
//   edit fields as embedded objects of any registered type, ending in the
//   core's exceptions at worst;
// - the bytes parsed without validation (as a store reads its own file):
//   the EXIF object and the photo load from it ending in the core's
//   exceptions at worst.
// Every logger runs at the most verbose level (into an appender that drops
// the lines), so the record dumps inside log statements run too.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>

#include "exception/zrexception.h"
#include "field/zrcloudfieldexchange.h"
#include "photo/zrexifdata.h"
#include "photo/zrphoto.h"
#include "photo/zrphotoedits.h"
#include "record/zrcontigbuf.h"
#include "record/zrrecord.h"
#include "zrfuzzlogging.h"
#include "zrkingfisherobjecttypes.h"

namespace {

constexpr size_t kMaxInput = 1u << 20;

// The photo fields that hold embedded objects.
const char* const kEmbeddedFields[] = {"exif",
                                       "editCrop",
                                       "editRedEye",
                                       "editManualColor",
                                       "editAutoColor",
                                       "editAutoLightness",
                                       "editAutoLevels",
                                       "editAutoContrast",
                                       "editToGrayscale",
                                       "editManualShadows",
                                       "editManualHighlights",
                                       "editManualBrightness",
                                       "editManualContrast",
                                       "editManualSaturation",
                                       "editDeskew",
                                       "editSharpen",
                                       "audio_meta"};

void check(bool condition, const char* what) {
  if (condition) return;
  std::fprintf(stderr, "fuzz_exif_data: %s\n", what);
  std::abort();
}

std::shared_ptr<ZrContigBuf> bufferOf(const uint8_t* data, size_t size) {
  auto b = std::make_shared<ZrContigBuf>();
  b->appendBytes(data, uint32_t(size));
  return b;
}

bool sameExif(const ZrExifData& a, const ZrExifData& b) {
  return a.description == b.description && a.orientation == b.orientation && a.origDate == b.origDate &&
         a.digiDate == b.digiDate && a.subsecDate == b.subsecDate && a.expoTime == b.expoTime && a.fNum == b.fNum &&
         a.exposureProgram == b.exposureProgram && a.isoSpeed == b.isoSpeed && a.exposureBias == b.exposureBias &&
         a.meteringMode == b.meteringMode && a.lightSource == b.lightSource && a.flash == b.flash &&
         a.focalLength == b.focalLength && a.sensingMethod == b.sensingMethod && a.exposureMode == b.exposureMode &&
         a.whiteBalance == b.whiteBalance && a.cameraMake == b.cameraMake && a.cameraModel == b.cameraModel &&
         a.artist == b.artist && a.copyright == b.copyright && a.colorSpace == b.colorSpace &&
         a.xDimension == b.xDimension && a.yDimension == b.yDimension;
}

// The EXIF object read from a validated record, written out and read back.
void exifRoundTrip(const ZrRecord& record) {
  ZrExifData exif;
  try {
    exif.load(record);
  } catch (const ZrException& e) {
    std::fprintf(stderr, "EXIF data failed to load from a validated record: %ls\n", e.message().c_str());
    std::abort();
  }
  ZrRecord written;
  exif.save(written);
  written.pack();
  ZrRecord parsed(ZrRecord::kUnbound);
  try {
    parsed.parse(true, written.buffer());
  } catch (const ZrException&) {
    check(false, "a written EXIF record does not parse");
  }
  ZrExifData back;
  back.load(parsed);
  check(sameExif(exif, back), "EXIF data changed on its way through a record");
}

// The record as a photo with its edits, and its embedded-object fields as
// objects of whatever type they name.
void photoAndEmbedded(const ZrRecord& record) {
  try {
    ZrPhoto photo;
    photo.load(record);
    std::wostringstream os;
    photo.writeEditDescription(os);
    ZrRecord saved;
    photo.save(saved);
  } catch (const ZrException&) {
  }
  for (const char* name : kEmbeddedFields) {
    try {
      std::unique_ptr<ZrObject> object = ZrCloudFieldExchange::loadEmbeddedObject(record, name);
      if (object) {
        ZrRecord saved;
        object->save(saved);
      }
    } catch (const ZrException&) {
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool ready = (zrfuzz::logEverythingNowhere(), zrRegisterKingfisherObjectTypes(), true);
  (void)ready;
  if (size > kMaxInput) return 0;
  ZrRecord record(ZrRecord::kUnbound);
  bool valid = true;
  try {
    record.parse(true, bufferOf(data, size));
  } catch (const ZrException&) {
    valid = false;
  }
  if (valid) {
    exifRoundTrip(record);
    photoAndEmbedded(record);
    return 0;
  }
  try {
    ZrRecord trusted(ZrRecord::kUnbound);
    trusted.parse(false, bufferOf(data, size));
    try {
      ZrExifData exif;
      exif.load(trusted);
    } catch (const ZrException&) {
    }
    photoAndEmbedded(trusted);
  } catch (const ZrException&) {
  }
  return 0;
}
