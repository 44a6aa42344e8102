/*
 * Holds the fixed set of search fields and the descriptions of the file and user indexes. A
 * compile-time table gives one row per field id; on first use it is turned into field objects that
 * live until the process ends. The accessors return references or pointers into that one instance,
 * so callers may keep them but do not own them.
 */
#include "search/zrsearchfields.h"

#include <array>

#include "search/zrsearchfield.h"
#include "search/zrsearchindexinfo.h"

namespace {

// For the score, which is listed with the file-index fields but belongs to neither index.
constexpr wchar_t kNoIndex[] = L"";
constexpr const wchar_t* kFile = ZrSearchField::kFileIndex;
constexpr const wchar_t* kUser = ZrSearchField::kUserIndex;

constexpr int32_t kInt = ZrSearchField::kInteger;
constexpr int32_t kDate = ZrSearchField::kDate;
constexpr int32_t kAnalysed = ZrSearchField::kAnalysedText;
constexpr int32_t kNgram = ZrSearchField::kSubstringText;
constexpr int32_t kExact = ZrSearchField::kExactText;
constexpr int32_t kOther = ZrSearchField::kOther;

// Only pointers and plain values, so that the table can be a compile-time constant and its order
// can be checked; makeField turns a row into a field object that owns its strings.
struct FieldRow {
  ZrSearchFieldId id;
  const wchar_t* indexType;
  const wchar_t* name;
  int32_t type;
  int32_t integerBits;
  bool mt;
};

using Id = ZrSearchFieldId;

// In the order of ZrSearchFieldId.
constexpr FieldRow kFieldRows[] = {
    {Id::kScore, kNoIndex, L"_score", kOther, 0, false},
    {Id::kBid, kFile, L"bid", kInt, 32, false},
    {Id::kFile, kFile, L"file", kNgram, 0, true},
    {Id::kExt, kFile, L"ext", kExact, 0, false},
    {Id::kTmod, kFile, L"tmod", kDate, 0, false},
    {Id::kSize, kFile, L"size", kInt, 64, false},
    {Id::kParent, kFile, L"parent", kOther, 0, false},
    {Id::kText, kFile, L"text", kAnalysed, 0, true},
    {Id::kPropsCapt, kFile, L"props.capt", kExact, 0, true},
    {Id::kPropsImgh, kFile, L"props.imgh", kInt, 32, false},
    {Id::kPropsImgw, kFile, L"props.imgw", kInt, 32, false},
    {Id::kPropsOrt, kFile, L"props.ort", kInt, 32, false},
    {Id::kPropsTdig, kFile, L"props.tdig", kDate, 0, false},
    {Id::kPropsMsec, kFile, L"props.msec", kInt, 32, false},
    {Id::kPropsExtim, kFile, L"props.extim", kExact, 0, false},
    {Id::kPropsExbias, kFile, L"props.exbias", kExact, 0, false},
    {Id::kPropsExmod, kFile, L"props.exmod", kInt, 32, false},
    {Id::kPropsExprog, kFile, L"props.exprog", kInt, 32, false},
    {Id::kPropsFnum, kFile, L"props.fnum", kExact, 0, false},
    {Id::kPropsIso, kFile, L"props.iso", kInt, 32, false},
    {Id::kPropsMetmod, kFile, L"props.metmod", kInt, 32, false},
    {Id::kPropsLight, kFile, L"props.light", kInt, 32, false},
    {Id::kPropsFlash, kFile, L"props.flash", kInt, 32, false},
    {Id::kPropsFocal, kFile, L"props.focal", kExact, 0, false},
    {Id::kPropsSens, kFile, L"props.sens", kInt, 32, false},
    {Id::kPropsWhbal, kFile, L"props.whbal", kInt, 32, false},
    {Id::kPropsCamak, kFile, L"props.camak", kExact, 0, true},
    {Id::kPropsCamdl, kFile, L"props.camdl", kExact, 0, true},
    {Id::kPropsArtist, kFile, L"props.artist", kExact, 0, true},
    {Id::kPropsCpyrit, kFile, L"props.cpyrit", kExact, 0, true},
    {Id::kPropsTcre, kFile, L"props.tcre", kDate, 0, false},
    {Id::kPropsAuthorig, kFile, L"props.authorig", kExact, 0, true},
    {Id::kPropsAuthlast, kFile, L"props.authlast", kExact, 0, true},
    {Id::kPropsTitle, kFile, L"props.title", kAnalysed, 0, true},
    {Id::kPropsCompany, kFile, L"props.company", kExact, 0, true},
    {Id::kPropsDescr, kFile, L"props.descr", kAnalysed, 0, true},
    {Id::kPropsKeyw, kFile, L"props.keyw", kAnalysed, 0, true},
    {Id::kPropsSubj, kFile, L"props.subj", kAnalysed, 0, true},
    {Id::kPropsMfrom, kFile, L"props.mfrom", kExact, 0, true},
    {Id::kPropsMto, kFile, L"props.mto", kExact, 0, true},
    {Id::kPropsMcc, kFile, L"props.mcc", kExact, 0, true},
    {Id::kPropsMbcc, kFile, L"props.mbcc", kExact, 0, true},
    {Id::kObjtyp, kFile, L"objtyp", kOther, 0, false},
    {Id::kProps, kFile, L"props", kOther, 0, true},
    {Id::kSnip, kFile, L"snip", kOther, 0, true},
    {Id::kEmails, kUser, L"emails", kExact, 0, true},
    {Id::kEmailsNgram, kUser, L"emails.ngram", kNgram, 0, true},
    {Id::kFnam, kUser, L"fnam", kExact, 0, false},
    {Id::kFnamNgram, kUser, L"fnam.ngram", kNgram, 0, true},
    {Id::kLnam, kUser, L"lnam", kExact, 0, false},
    {Id::kLnamNgram, kUser, L"lnam.ngram", kNgram, 0, true},
    {Id::kNnam, kUser, L"nnam", kExact, 0, false},
    {Id::kNnamNgram, kUser, L"nnam.ngram", kNgram, 0, true},
    {Id::kCre, kUser, L"cre", kDate, 0, false},
    {Id::kLoc, kUser, L"loc", kExact, 0, false},
    {Id::kUid, kUser, L"uid", kInt, 32, false},
};

constexpr size_t kFieldCount = static_cast<size_t>(Id::kCount);
// The table takes its size from its rows, so an id added without a row, or a row without an id,
// stops the build here.
static_assert(std::size(kFieldRows) == kFieldCount);

// The id is used directly as the index into the table, so a misplaced row would describe the wrong
// field. If the rows of kExt and kTmod were swapped, index 3 would hold id 4 and the function
// would return false.
constexpr bool rowsFollowTheIds() {
  for (size_t i = 0; i < kFieldCount; ++i) {
    if (static_cast<size_t>(kFieldRows[i].id) != i) return false;
  }
  return true;
}
static_assert(rowsFollowTheIds(), "kFieldRows must list the fields in the order of ZrSearchFieldId");

// Everything the accessors hand out, built together so that one initialisation covers it.
struct Constants {
  std::array<ZrSearchField, kFieldCount> fields;
  ZrSearchIndexInfo fileIndex;
  ZrSearchField emptyField;
  ZrSearchIndexInfo userIndex;
};

// The id must be below kCount, as the table is indexed without a check.
ZrSearchField makeField(Id id) {
  const FieldRow& row = kFieldRows[static_cast<size_t>(id)];
  return ZrSearchField(row.indexType, row.name, row.type, row.mt, row.integerBits);
}

// Built in the order of creation: the score and the file-index fields, the
// file index description, the user-index fields, the empty field, the user
// index description.
Constants* makeConstants() {
  // The fields start out default-constructed and are filled by assignment below.
  auto* c = new Constants();
  size_t i = 0;
  // Covers indexes 0 to 44, the score up to kSnip. The bound relies on the id order: a new
  // file-index field belongs before kSnip, or this bound has to move with it.
  for (; i <= static_cast<size_t>(Id::kSnip); ++i) c->fields[i] = makeField(static_cast<Id>(i));
  // Needs the bid field, index 1, which the loop above has filled; before it the field would still
  // be blank.
  c->fileIndex = ZrSearchIndexInfo(c->fields[static_cast<size_t>(Id::kBid)], kFile, true);
  // Goes on where the first loop stopped, from kEmails at 45 to kUid at 55.
  for (; i < kFieldCount; ++i) c->fields[i] = makeField(static_cast<Id>(i));
  c->emptyField = ZrSearchField();
  // The user index has no counterpart to the bid field, so it is given the empty field.
  c->userIndex = ZrSearchIndexInfo(c->emptyField, kUser, false);
  return c;
}

// The static is initialised once even if several threads make the first call together; the others
// wait for it. Later calls only read, so they need no lock.
const Constants& constants() {
  // Never destroyed: searches may run on other threads up to process exit.
  static const Constants* const instance = makeConstants();
  return *instance;
}

}  // namespace

const ZrSearchField& zrSearchField(ZrSearchFieldId id) {
  const size_t index = static_cast<size_t>(id);
  // An id outside the table, kCount included, gives the empty field instead of reading past the
  // array. A negative value turns into a huge index and ends up here too.
  return index < kFieldCount ? constants().fields[index] : constants().emptyField;
}

// The array is in id order, so the entry at position 5 is the field of kSize; count is set to 56,
// the number of rows.
const ZrSearchField* zrSearchFields(size_t& count) {
  count = kFieldCount;
  return constants().fields.data();
}

// The same object that zrSearchField returns for an unknown id, so a caller can recognise that
// case by address.
const ZrSearchField& zrEmptySearchField() { return constants().emptyField; }

const ZrSearchIndexInfo& zrFileIndexInfo() { return constants().fileIndex; }

const ZrSearchIndexInfo& zrUserIndexInfo() { return constants().userIndex; }
