#pragma once
// The search fields and index descriptions the system uses: one constant
// per field of the file and folder index ("f") and of the user index ("u"),
// the relevance score, and the two index descriptions. Queries take their
// field from here (a file-name substring query uses kFile, the user searches
// kEmails, kFnam ... and their n-gram twins) and result parsers read hits by
// these names.
//
// The constants are created together on first use in this order: the score,
// the file-index fields, the file index description, the user-index fields,
// the empty field and the user index description. They are never changed and
// never destroyed, so any thread may read them at any time.

#include <cstddef>
#include <cstdint>

class ZrSearchField;
class ZrSearchIndexInfo;

// The fields, in their order of creation.
enum class ZrSearchFieldId : uint8_t {
  kScore,
  // File and folder index.
  kBid,
  kFile,
  kExt,
  kTmod,
  kSize,
  kParent,
  kText,
  kPropsCapt,
  kPropsImgh,
  kPropsImgw,
  kPropsOrt,
  kPropsTdig,
  kPropsMsec,
  kPropsExtim,
  kPropsExbias,
  kPropsExmod,
  kPropsExprog,
  kPropsFnum,
  kPropsIso,
  kPropsMetmod,
  kPropsLight,
  kPropsFlash,
  kPropsFocal,
  kPropsSens,
  kPropsWhbal,
  kPropsCamak,
  kPropsCamdl,
  kPropsArtist,
  kPropsCpyrit,
  kPropsTcre,
  kPropsAuthorig,
  kPropsAuthlast,
  kPropsTitle,
  kPropsCompany,
  kPropsDescr,
  kPropsKeyw,
  kPropsSubj,
  kPropsMfrom,
  kPropsMto,
  kPropsMcc,
  kPropsMbcc,
  kObjtyp,
  kProps,
  kSnip,
  // User index.
  kEmails,
  kEmailsNgram,
  kFnam,
  kFnamNgram,
  kLnam,
  kLnamNgram,
  kNnam,
  kNnamNgram,
  kCre,
  kLoc,
  kUid,
  kCount
};

// The constant of one field.
const ZrSearchField& zrSearchField(ZrSearchFieldId id);
// Every field in the order of ZrSearchFieldId (count: kCount).
const ZrSearchField* zrSearchFields(size_t& count);
// The field without index type or name (kind 5): the user index's filter.
const ZrSearchField& zrEmptySearchField();

// File and folder index: type "f", "rt" true, implicit filter "bid".
const ZrSearchIndexInfo& zrFileIndexInfo();
// User index: type "u", "rt" false, implicit filter the empty field.
const ZrSearchIndexInfo& zrUserIndexInfo();
