#pragma once
// ZrFsCommonFile: the part that file-system-like datastore objects (the file
// group, folders) share: a local file name that Windows accepts when the
// object's display name does not, the hidden flag and an attribute word kept
// for the sync engine. Its fields follow the owning object's own fields in
// its record: "lfn" (local to each computer), "hidden" and "w_at".
//
// The local name replaces each of the characters / ? < > \ : * | " of the
// display name by "_"; it is empty while the display name can be used as it
// is. updateLocalName redoes only the positions that changed, so an unchanged
// name leaves it alone.
//
// Thread safety: none; the part belongs to whoever holds the owning object.

#include <cstdint>
#include <string>

class ZrRecordExchange;

class ZrFsCommonFile {
 public:
  // What stands in for a character a local name cannot hold.
  static constexpr wchar_t kReplacement = L'_';

  ZrFsCommonFile() = default;
  ZrFsCommonFile(const ZrFsCommonFile&) = default;
  ZrFsCommonFile& operator=(const ZrFsCommonFile&) = default;
  virtual ~ZrFsCommonFile();

  // Whether a name may not hold the character.
  static bool isInvalidNameCharacter(wchar_t c);

  // "lfn" when set; otherwise the display name when this is a datastore
  // object; otherwise empty.
  std::wstring getLocalName() const;
  // Brings "lfn" in line with the display name; whether it changed. False,
  // with nothing changed, when this is not a datastore object.
  bool updateLocalName();

  const std::wstring& getLfn() const { return m_lfn; }
  void setLfn(const std::wstring& lfn) { m_lfn = lfn; }
  bool isHidden() const { return m_hidden; }
  void setHidden(bool hidden) { m_hidden = hidden; }
  uint32_t getAttributeWord() const { return m_attributeWord; }
  void setAttributeWord(uint32_t word) { m_attributeWord = word; }

 protected:
  // The fields of this part, for the owner's exchange after its own.
  void exchangeCommonFile(ZrRecordExchange& ex);

 private:
  std::wstring m_lfn;
  bool m_hidden = false;
  uint32_t m_attributeWord = 0;
};
