/*
 * Keeps a substitute file name for objects whose own name contains characters from a fixed invalid
 * set, and exchanges it with two attribute fields. updateLocalName derives the substitute from the
 * object's name, and getLocalName falls back to that name while the substitute is empty. The name
 * comes through a dynamic_cast, so it is available only when the concrete class is also a
 * ZrDatastoreObject.
 */
#include "filegroup/zrfscommonfile.h"

#include <algorithm>
#include <iterator>
#include <string>

#include "dsobject/zrdatastoreobject.h"
#include "object/zrrecordaccess.h"
#include "record/zrrecordfield.h"

namespace {

constexpr char kLfn[] = "lfn";
constexpr char kHidden[] = "hidden";
constexpr char kAttributeWord[] = "w_at";

constexpr wchar_t kInvalidNameCharacters[] = {L'/', L'?', L'<', L'>', L'\\', L':', L'*', L'|', L'"'};

}  // namespace

ZrFsCommonFile::~ZrFsCommonFile() = default;

bool ZrFsCommonFile::isInvalidNameCharacter(wchar_t c) {
  return std::find(std::begin(kInvalidNameCharacters), std::end(kInvalidNameCharacters), c) !=
         std::end(kInvalidNameCharacters);
}

std::wstring ZrFsCommonFile::getLocalName() const {
  if (!m_lfn.empty()) return m_lfn;
  if (const auto* object = dynamic_cast<const ZrDatastoreObject*>(this)) return object->getName();
  return m_lfn;
}

// Returns whether m_lfn changed. For the name a:b and an empty m_lfn, the lengths differ, so the
// substitute is built and true returned; a second call finds only the replaced character differing
// and returns false.
bool ZrFsCommonFile::updateLocalName() {
  const auto* object = dynamic_cast<const ZrDatastoreObject*>(this);
  if (object == nullptr) return false;
  const std::wstring& name = object->getName();
  if (std::none_of(name.begin(), name.end(), isInvalidNameCharacter)) {
    // A name without invalid characters needs no substitute; clearing it makes getLocalName return
    // the object's name again.
    if (m_lfn.empty()) return false;
    m_lfn.clear();
    return true;
  }
  if (name.size() != m_lfn.size()) {
    m_lfn = name;
    std::replace_if(m_lfn.begin(), m_lfn.end(), isInvalidNameCharacter, kReplacement);
    return true;
  }
  bool changed = false;
  for (size_t i = 0; i < name.size(); ++i) {
    if (name[i] == m_lfn[i]) continue;
    if (!isInvalidNameCharacter(name[i])) {
      m_lfn[i] = name[i];
      changed = true;
    } else if (m_lfn[i] != kReplacement) {
      m_lfn[i] = kReplacement;
      changed = true;
    }
  }
  return changed;
}

void ZrFsCommonFile::exchangeCommonFile(ZrRecordExchange& ex) {
  exchangeStringFieldWithDefault(ex, kLfn, m_lfn, ZrRecordField::kLocal);
  exchangeBoolFieldWithDefault(ex, kHidden, m_hidden, false, ZrRecordAccess::kKeepFlags);
  exchangeInt32FieldWithDefault(ex, kAttributeWord, m_attributeWord, 0, ZrRecordAccess::kKeepFlags);
}
