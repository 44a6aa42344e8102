/*
 * Keeps the edits of a photo as separate optional steps, where an unset step means that the edit
 * is not applied. ZrPhotoEdits::exchange() stores the steps as embedded objects under their own
 * names, and the step classes exchange their numbers. writeEditDescription() turns the set steps
 * into the text that ZrImg::computeEditHash() hashes. Equal edits must therefore give equal text:
 * changing a tag, the order or a number's format changes the hash of photos that use that step.
 */
#include "photo/zrphotoedits.h"

#include <algorithm>
#include <ostream>
#include <string>

#include "field/zrcloudfieldexchange.h"
#include "object/zrrecordaccess.h"
#include "record/zrrecordfield.h"

namespace {
namespace photoedits {

// Embedded steps are written with the "extra" field flag.
constexpr uint8_t kStepFlags = ZrRecordField::kExtra;

template <class T>
void writeNumbers(std::wostream& os, T value) {
  // std::to_wstring() writes plain digits, whereas the stream's own number output could add the
  // grouping marks of its locale.
  os << std::to_wstring(value);
}

// Writes the first number and calls itself with the rest until the overload for a single value
// ends the recursion. Nothing separates the numbers: 10 and 20 give "1020".
template <class T, class... Rest>
void writeNumbers(std::wostream& os, T value, Rest... rest) {
  os << std::to_wstring(value);
  writeNumbers(os, rest...);
}

}  // namespace photoedits
}  // namespace

void ZrPhotoEditCrop::exchange(ZrRecordExchange& ex) {
  ZrObject::exchange(ex);
  exchangeInt32Field(ex, "left", left);
  exchangeInt32Field(ex, "top", top);
  exchangeInt32Field(ex, "right", right);
  exchangeInt32Field(ex, "bottom", bottom);
}

ZrPhotoEditRedEye::ZrPhotoEditRedEye() = default;
ZrPhotoEditRedEye::~ZrPhotoEditRedEye() = default;

void ZrPhotoEditRedEye::exchange(ZrRecordExchange& ex) {
  ZrObject::exchange(ex);
  exchangeInt32Field(ex, "method", method);
  exchangeInt32Field(ex, "glare", glare);
  exchangeInt32Field(ex, "darkness", darkness);
  ZrCloudFieldExchange::exchangeTextSet(ex, "redEyeRegions", redEyeRegions);
}

// Reads one number from a region text made of fields of kRegionFieldWidth characters each, so
// field number index starts at index * kRegionFieldWidth.
uint32_t ZrPhotoEditRedEye::regionNumber(const std::wstring& region, size_t index) {
  const size_t start = index * kRegionFieldWidth;
  // A field past the last number or past the end of the text counts as 0, so a short region still
  // yields a number for each index.
  if (index >= kRegionNumbers || start >= region.size()) return 0;
  // The last field may be cut short by the end of the text.
  const size_t end = std::min(region.size(), start + kRegionFieldWidth);
  size_t i = start;
  while (i < end && region[i] == L' ') ++i;
  uint32_t value = 0;
  // Stops at the first character that is no digit. After its leading blanks, "12" goes from 0 to 1
  // to 12; a field of blanks gives 0.
  for (; i < end && region[i] >= L'0' && region[i] <= L'9'; ++i) value = value * 10 + uint32_t(region[i] - L'0');
  return value;
}

void ZrPhotoEditManualColor::exchange(ZrRecordExchange& ex) {
  ZrObject::exchange(ex);
  exchangeInt32Field(ex, "color", color);
  // The three channels are signed, unlike color, and so can hold negative amounts.
  exchangeSignedInt32Field(ex, "red", red);
  exchangeSignedInt32Field(ex, "green", green);
  exchangeSignedInt32Field(ex, "blue", blue);
}

void ZrPhotoEditAutoLevels::exchange(ZrRecordExchange& ex) {
  ZrObject::exchange(ex);
  exchangeSignedInt32Field(ex, "pctClippingLow", pctClippingLow);
  exchangeSignedInt32Field(ex, "pctClippingHigh", pctClippingHigh);
}

void ZrPhotoEditManualShadows::exchange(ZrRecordExchange& ex) {
  ZrObject::exchange(ex);
  exchangeInt32Field(ex, "shadows", shadows);
}

void ZrPhotoEditManualHighlights::exchange(ZrRecordExchange& ex) {
  ZrObject::exchange(ex);
  exchangeInt32Field(ex, "highlights", highlights);
}

void ZrPhotoEditManualBrightness::exchange(ZrRecordExchange& ex) {
  ZrObject::exchange(ex);
  exchangeSignedInt32Field(ex, "brightness", brightness);
  exchangeInt32Field(ex, "curve", curve);
}

void ZrPhotoEditManualContrast::exchange(ZrRecordExchange& ex) {
  ZrObject::exchange(ex);
  exchangeSignedInt32Field(ex, "contrast", contrast);
  exchangeInt32Field(ex, "curve", curve);
}

void ZrPhotoEditManualSaturation::exchange(ZrRecordExchange& ex) {
  ZrObject::exchange(ex);
  exchangeSignedInt32Field(ex, "saturation", saturation);
}

void ZrPhotoEditDeskew::exchange(ZrRecordExchange& ex) {
  ZrObject::exchange(ex);
  // An angle of 0 does not count as an edit in hasEdits().
  exchangeSignedInt32Field(ex, "angle", angle);
}

void ZrPhotoEditSharpen::exchange(ZrRecordExchange& ex) {
  ZrObject::exchange(ex);
  exchangeInt32Field(ex, "type", type);
}

ZrPhotoEdits::ZrPhotoEdits() = default;
ZrPhotoEdits::~ZrPhotoEdits() = default;

void ZrPhotoEdits::exchange(ZrRecordExchange& ex) {
  using F = ZrCloudFieldExchange;
  constexpr uint8_t kFlags = photoedits::kStepFlags;
  // The names are the keys under which the steps are stored, separate from the short tags in
  // writeEditDescription(); changing one would lose steps saved under the old key.
  F::exchangeEmbeddedObject(ex, "editCrop", crop, kFlags);
  F::exchangeEmbeddedObject(ex, "editRedEye", redEye, kFlags);
  F::exchangeEmbeddedObject(ex, "editManualColor", manualColor, kFlags);
  F::exchangeEmbeddedObject(ex, "editAutoColor", autoColor, kFlags);
  F::exchangeEmbeddedObject(ex, "editAutoLightness", autoLightness, kFlags);
  F::exchangeEmbeddedObject(ex, "editAutoLevels", autoLevels, kFlags);
  F::exchangeEmbeddedObject(ex, "editAutoContrast", autoContrast, kFlags);
  F::exchangeEmbeddedObject(ex, "editToGrayscale", toGrayscale, kFlags);
  F::exchangeEmbeddedObject(ex, "editManualShadows", manualShadows, kFlags);
  F::exchangeEmbeddedObject(ex, "editManualHighlights", manualHighlights, kFlags);
  F::exchangeEmbeddedObject(ex, "editManualBrightness", manualBrightness, kFlags);
  F::exchangeEmbeddedObject(ex, "editManualContrast", manualContrast, kFlags);
  F::exchangeEmbeddedObject(ex, "editManualSaturation", manualSaturation, kFlags);
  F::exchangeEmbeddedObject(ex, "editDeskew", deskew, kFlags);
  F::exchangeEmbeddedObject(ex, "editSharpen", sharpen, kFlags);
}

bool ZrPhotoEdits::hasEdits() const {
  // A red-eye step counts even without regions. A deskew step counts only with an angle, so
  // ZrPhoto::exchangeEdits() discards edits that hold nothing but a deskew by 0.
  if (redEye || (deskew && deskew->angle != 0)) return true;
  return crop || manualColor || autoColor || autoLightness || autoLevels || autoContrast || toGrayscale ||
         manualShadows || manualHighlights || manualBrightness || manualContrast || manualSaturation || sharpen;
}

// The order of the blocks is fixed and is not that of exchange(); it is part of the hashed text.
void ZrPhotoEdits::writeEditDescription(std::wostream& os) const {
  using photoedits::writeNumbers;
  if (redEye) {
    os << L"red";
    // Method 1, glare 2 and darkness 3 give "red123", followed by the numbers of the regions.
    writeNumbers(os, redEye->method, redEye->glare, redEye->darkness);
    for (const std::wstring& region : redEye->redEyeRegions) {
      // Each region adds exactly kRegionNumbers numbers, since regionNumber() supplies 0 for
      // missing ones.
      for (size_t i = 0; i < ZrPhotoEditRedEye::kRegionNumbers; ++i) {
        writeNumbers(os, ZrPhotoEditRedEye::regionNumber(region, i));
      }
    }
  }
  // Automatic colour and lightness add only their tag, with no numbers after it.
  if (autoColor) os << L"aco";
  if (autoLightness) os << L"ali";
  if (autoLevels) {
    os << L"ale";
    writeNumbers(os, autoLevels->pctClippingLow, autoLevels->pctClippingHigh);
  }
  if (autoContrast) {
    os << L"acn";
    writeNumbers(os, autoContrast->pctClippingLow, autoContrast->pctClippingHigh);
  }
  if (manualColor) {
    os << L"mco";
    // A minus sign is kept: color 0, red -5, green 0 and blue 7 give "mco0-507".
    writeNumbers(os, manualColor->color, manualColor->red, manualColor->green, manualColor->blue);
  }
  if (manualShadows) {
    os << L"msh";
    writeNumbers(os, manualShadows->shadows);
  }
  if (manualHighlights) {
    os << L"mhi";
    writeNumbers(os, manualHighlights->highlights);
  }
  if (manualBrightness) {
    os << L"mbr";
    writeNumbers(os, manualBrightness->brightness, manualBrightness->curve);
  }
  if (manualContrast) {
    os << L"mcn";
    writeNumbers(os, manualContrast->contrast, manualContrast->curve);
  }
  if (manualSaturation) {
    os << L"msn";
    writeNumbers(os, manualSaturation->saturation);
  }
  if (sharpen) {
    os << L"sha";
    writeNumbers(os, sharpen->type);
  }
  if (crop) {
    os << L"cro";
    // Left 10, top 20, right 300 and bottom 400 give "cro1020300400".
    writeNumbers(os, crop->left, crop->top, crop->right, crop->bottom);
  }
  if (deskew) {
    os << L"des";
    writeNumbers(os, deskew->angle);
  }
  // ZrPhoto adds the rotation after this, so a grayscale photo with rotation 1 and no other step
  // is described as "togrot1".
  if (toGrayscale) os << L"tog";
}
