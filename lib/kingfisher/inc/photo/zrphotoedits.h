#pragma once
// The editing steps that the photo service applied to a photo, and
// ZrPhotoEdits, the set of them one photo owns.
//
// Each step is a record type of its own, kept in the photo's record as an
// embedded object under its own field (the photo's exchange moves them). The
// client renders nothing; it keeps the steps so that the record goes back
// unchanged and so that it can name them in the photo's edit description,
// whose MD5 is the photo's edit hash.
//
//   class                         photo field             code  parameters
//   ZrPhotoEditCrop               "editCrop"              cro   left top right bottom
//   ZrPhotoEditRedEye             "editRedEye"            red   method glare darkness, regions
//   ZrPhotoEditManualColor        "editManualColor"       mco   color red green blue
//   ZrPhotoEditAutoColor          "editAutoColor"         aco   -
//   ZrPhotoEditAutoLightness      "editAutoLightness"     ali   -
//   ZrPhotoEditAutoLevels         "editAutoLevels"        ale   pctClippingLow pctClippingHigh
//   ZrPhotoEditAutoContrast       "editAutoContrast"      acn   as auto levels
//   ZrPhotoEditToGrayscale        "editToGrayscale"       tog   -
//   ZrPhotoEditManualShadows      "editManualShadows"     msh   shadows
//   ZrPhotoEditManualHighlights   "editManualHighlights"  mhi   highlights
//   ZrPhotoEditManualBrightness   "editManualBrightness"  mbr   brightness curve
//   ZrPhotoEditManualContrast     "editManualContrast"    mcn   contrast curve
//   ZrPhotoEditManualSaturation   "editManualSaturation"  msn   saturation
//   ZrPhotoEditDeskew             "editDeskew"            des   angle
//   ZrPhotoEditSharpen            "editSharpen"           sha   type
//
// Every parameter is a required record field of the same name (a record
// lacking one, or holding one of another kind, does not load), unsigned
// 32-bit except the signed red, green, blue, the clipping percentages,
// brightness, contrast, saturation and angle. The red-eye regions are an
// optional set of texts under "redEyeRegions"; each text holds four numbers
// in fixed five-character decimal fields.
//
// The parameters are plain public members: the steps are passive records.
//
// Thread safety: none; edits belong to their photo, which belongs to one
// thread at a time.

#include <cstdint>
#include <iosfwd>
#include <memory>
#include <set>
#include <string>

#include "object/zrobject.h"

class ZrPhotoEditCrop : public ZrObject {
 public:
  void exchange(ZrRecordExchange& ex) override;
  uint32_t left = 0;
  uint32_t top = 0;
  uint32_t right = 0;
  uint32_t bottom = 0;
};

class ZrPhotoEditRedEye : public ZrObject {
 public:
  // Each region text holds four numbers of this many characters each.
  static constexpr size_t kRegionNumbers = 4;
  static constexpr size_t kRegionFieldWidth = 5;

  ZrPhotoEditRedEye();
  ~ZrPhotoEditRedEye() override;
  void exchange(ZrRecordExchange& ex) override;

  // Number index (0 to 3) of the region text: the field's characters read as
  // an unsigned decimal (leading blanks skipped, reading stops at the first
  // other character); 0 when the field holds no digits or is cut off.
  static uint32_t regionNumber(const std::wstring& region, size_t index);

  uint32_t method = 0;
  uint32_t glare = 0;
  uint32_t darkness = 0;
  std::set<std::wstring> redEyeRegions;
};

class ZrPhotoEditManualColor : public ZrObject {
 public:
  void exchange(ZrRecordExchange& ex) override;
  uint32_t color = 0;
  int32_t red = 0;
  int32_t green = 0;
  int32_t blue = 0;
};

// The three steps without parameters keep ZrObject's exchange.
class ZrPhotoEditAutoColor : public ZrObject {};
class ZrPhotoEditAutoLightness : public ZrObject {};
class ZrPhotoEditToGrayscale : public ZrObject {};

class ZrPhotoEditAutoLevels : public ZrObject {
 public:
  void exchange(ZrRecordExchange& ex) override;
  int32_t pctClippingLow = 0;
  int32_t pctClippingHigh = 0;
};

// The same parameters as auto levels, under a step of its own.
class ZrPhotoEditAutoContrast : public ZrPhotoEditAutoLevels {};

class ZrPhotoEditManualShadows : public ZrObject {
 public:
  void exchange(ZrRecordExchange& ex) override;
  uint32_t shadows = 0;
};

class ZrPhotoEditManualHighlights : public ZrObject {
 public:
  void exchange(ZrRecordExchange& ex) override;
  uint32_t highlights = 0;
};

class ZrPhotoEditManualBrightness : public ZrObject {
 public:
  void exchange(ZrRecordExchange& ex) override;
  int32_t brightness = 0;
  uint32_t curve = 0;
};

class ZrPhotoEditManualContrast : public ZrObject {
 public:
  void exchange(ZrRecordExchange& ex) override;
  int32_t contrast = 0;
  uint32_t curve = 0;
};

class ZrPhotoEditManualSaturation : public ZrObject {
 public:
  void exchange(ZrRecordExchange& ex) override;
  int32_t saturation = 0;
};

class ZrPhotoEditDeskew : public ZrObject {
 public:
  void exchange(ZrRecordExchange& ex) override;
  int32_t angle = 0;
};

class ZrPhotoEditSharpen : public ZrObject {
 public:
  void exchange(ZrRecordExchange& ex) override;
  uint32_t type = 0;
};

// The steps of one photo, each null when the service did not apply it.
// Destroying the set destroys every step it holds.
class ZrPhotoEdits {
 public:
  ZrPhotoEdits();
  ZrPhotoEdits(const ZrPhotoEdits&) = delete;
  ZrPhotoEdits& operator=(const ZrPhotoEdits&) = delete;
  ~ZrPhotoEdits();

  // Moves the fifteen photo fields ("editCrop" ... "editSharpen", in the
  // table's order) as embedded objects, written with flags 8.
  void exchange(ZrRecordExchange& ex);

  // Whether the set counts as edits: a red-eye step, a deskew step with an
  // angle other than 0, or any other step. A lone deskew by 0 does not.
  bool hasEdits() const;

  // Each step present, in the order red aco ali ale acn mco msh mhi mbr mcn
  // msn sha cro des tog: its code followed by its numbers in decimal (a
  // minus only for negative values), without separators; the red-eye step
  // adds the four numbers of every region, in set order. Example: auto
  // levels 1, 2 and a crop 10, 20, 30, 40 give "ale12cro10203040".
  void writeEditDescription(std::wostream& os) const;

  std::unique_ptr<ZrPhotoEditCrop> crop;
  std::unique_ptr<ZrPhotoEditRedEye> redEye;
  std::unique_ptr<ZrPhotoEditManualColor> manualColor;
  std::unique_ptr<ZrPhotoEditAutoColor> autoColor;
  std::unique_ptr<ZrPhotoEditAutoLightness> autoLightness;
  std::unique_ptr<ZrPhotoEditAutoLevels> autoLevels;
  std::unique_ptr<ZrPhotoEditAutoContrast> autoContrast;
  std::unique_ptr<ZrPhotoEditToGrayscale> toGrayscale;
  std::unique_ptr<ZrPhotoEditManualShadows> manualShadows;
  std::unique_ptr<ZrPhotoEditManualHighlights> manualHighlights;
  std::unique_ptr<ZrPhotoEditManualBrightness> manualBrightness;
  std::unique_ptr<ZrPhotoEditManualContrast> manualContrast;
  std::unique_ptr<ZrPhotoEditManualSaturation> manualSaturation;
  std::unique_ptr<ZrPhotoEditDeskew> deskew;
  std::unique_ptr<ZrPhotoEditSharpen> sharpen;
};
