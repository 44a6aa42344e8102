#pragma once
// Version keys: the names under which a file group keeps its versions. A
// version key is "!", the decimal id of the volume that created the version,
// "_" and the decimal counter that volume handed out ("!17_4321"). Texts that
// begin with "!" are key candidates; only those that parse are keys ("!branch"
// is a candidate that does not).
//
// Thread safety: plain functions and values; any thread.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "exception/zrexception.h"
#include "text/zrunicode.h"

class ZrRecord;

// What a version key names.
struct ZrFileKeyArgs {
  uint32_t volumeId = 0;
  uint64_t counter = 0;
};

// A text that is not a version key; the message is "Bad file key: " and the key.
class ZrFileKeyFormatException : public ZrException {
 public:
  explicit ZrFileKeyFormatException(const std::wstring& key)
      : ZrException(L"ZrFileKeyFormatException", L"Bad file key: " + key) {}
};

// Whether the text is a key candidate: not empty and beginning with "!".
bool isFileKey(std::wstring_view key);

// The volume id and counter of a key. Both numbers are plain decimal digits
// (no sign, no spaces) that fit their types; anything else throws
// ZrFileKeyFormatException (logged through "datastore.file.version").
ZrFileKeyArgs parseFileKey(const std::wstring& key);

// The key text of a volume id and counter ("!17_4321").
std::wstring formatFileKey(uint32_t volumeId, uint64_t counter);

// Each version's predecessor -> the version, for the chain that ends at
// start in a versions record ("global_map"): the walk follows effective
// previous keys ("local_previous_key" when set, else "previous_key") while
// they are key candidates other than "!branch" and name a field of versions.
using ZrSuccessorMap = std::map<std::wstring, std::wstring, zr::Utf16Less>;
ZrSuccessorMap buildSuccessorMap(const std::wstring& start, const ZrRecord& versions);
