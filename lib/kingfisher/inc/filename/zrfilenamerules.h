#pragma once
// File-name rules, decided from a name or a path alone:
//
// - repairFilename: whether a name is acceptable in the cloud store, and
//   how to repair it (trim, refuse forbidden characters and reserved device
//   names, shorten it to fit under its parent, refuse names never synced).
// - isFileNameMaskedOut: which local files are never synced (system files,
//   temporary files of office programs, mail data files, shortcuts). The
//   directory monitor, the volume's event filter and the scanner call it
//   for every event and every scanned file.
//
// Paths are local Linux paths: the file name is the text after the last
// '/'. A backslash is an ordinary file-name character here; the forbidden-
// character check of repairFilename still refuses it, since the cloud store
// does.
//
// Names compare "ignoring case" by ASCII letters only: every name and
// pattern of these rules is ASCII.
//
// Lengths for the path limit are UTF-16 units, as the cloud store counts
// them; a name is never cut inside a character.
//
// Thread safety: the tables are built before main runs and never change;
// every function may be called from any thread. Nothing here logs or throws.

#include <cstdint>
#include <string>
#include <string_view>

namespace zr {

// Check bits of repairFilename; the same bits report what happened.
constexpr uint32_t kRepairTrim = 0x01;
constexpr uint32_t kRepairForbiddenChars = 0x02;
constexpr uint32_t kRepairReservedNames = 0x04;
constexpr uint32_t kRepairPathLimit = 0x08;
constexpr uint32_t kRepairMaskedName = 0x10;
constexpr uint32_t kRepairMaskedExtension = 0x20;

// Parent path and name together stay below this many UTF-16 units.
constexpr size_t kRepairPathLimitUnits = 250;

// Reasons of isFileNameMaskedOut.
constexpr int kNotMaskedOut = 0;
constexpr int kMaskedOutName = 1;
constexpr int kMaskedOutExtension = 2;
constexpr int kMaskedOutNoFileName = 3;

// Repairs name under parent with the selected checks. result gets the bits
// of the checks that changed or refused it; out gets the repaired name,
// empty when refused. An empty name gives result kRepairTrim and an empty
// out whatever was selected. Besides the forbidden characters,
// kRepairForbiddenChars refuses a NUL and a name of dots only ("..");
// kRepairPathLimit refuses a name its cut would leave as dots only.
void repairFilename(const std::wstring& name, const std::wstring& parent, uint32_t checks, uint32_t& result,
                    std::wstring& out);

// The forbidden printable characters as shown to users, separated by
// blanks: / \ ? * : | " < >. Tab, carriage return and newline are refused
// too.
const std::wstring& invalidFileNameCharsText();

// Why the file named by path is never synced: kNotMaskedOut, a masked-out
// name, a masked-out extension, or kMaskedOutNoFileName when the path is
// empty or ends with '/'.
int isFileNameMaskedOut(std::wstring_view path);

}  // namespace zr
