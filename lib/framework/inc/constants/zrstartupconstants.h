#pragma once
// The small process-wide constants the core's components share: the program
// and protocol versions, the default pod's placeholder values, the empty
// path, and a handful of texts. Each belongs to the component that reads it;
// they are kept here so that every component finds them ready at first use,
// whatever the order in which start-up runs.
//
// Texts are compile-time constants; the versions and the empty path are
// created on first use and never change afterwards.
//
// Thread safety: everything here is read-only; any thread may read it.

#include <cstdint>

class ZrPath;
class ZrVersion;

namespace zr {

// ---- Versions ----

// The program's version, 2.0.44.122879.20140122: the first line of every log,
// the audit dump, the update check, the client library and the sync engine's
// schema record.
const ZrVersion& clientVersion();
// The protocol version built into the program: 5.2.0.0.0.
const ZrVersion& builtInProtocolVersion();
// The copy of the built-in protocol version the protocol reports while the
// configuration does not override it.
const ZrVersion& defaultProtocolVersion();
// 0.0.0.0.0: the protocol manager's version before a peer has named one.
const ZrVersion& zeroVersion();

// The protocol manager's agent text before a peer has named one.
inline constexpr wchar_t kUnknownAgent[] = L"(unknown agent)";

// ---- The default pod ----
// Used by the pod manager when the configuration names no pods, and by the
// volume manager when its element names no "pod". Both addresses are
// placeholders: port 0, no TLS.

inline constexpr wchar_t kDefaultPodName[] = L"default_pod";
inline constexpr wchar_t kDefaultPrivateHost[] = L"default_private_host";
inline constexpr wchar_t kDefaultPublicHost[] = L"default_public_host";
inline constexpr uint16_t kDefaultPodPort = 0;
inline constexpr bool kDefaultPodSecure = false;

// ---- Paths ----

// Separator "/", no components, empty text: the value for "no path" of the
// local volume's search and of the sync engine's roots.
const ZrPath& emptyPath();

// ---- Texts ----

// Separator of the file-transfer failure reporter's keys.
inline constexpr wchar_t kFailureReportSeparator[] = L"::";
// Start of the search query processor's metric paths (then a number and "/").
inline constexpr wchar_t kSearchQueryMetricPrefix[] = L"/search_query/v";
// Key of the result list in a search reply (narrow).
inline constexpr char kSearchHitsKey[] = "hits";
// The update manager's empty text.
inline constexpr wchar_t kEmptyText[] = L"";
// Names of the file cache's size classes.
inline constexpr wchar_t kSmallFileCache[] = L"small_file";
inline constexpr wchar_t kLargeFileCache[] = L"large_file";
inline constexpr wchar_t kMappedFileCache[] = L"mapped_file";
// Name of a file's data fork.
inline constexpr wchar_t kDataForkName[] = L"DATA_FORK";
// What follows a drive letter in the sync engine's file-path classes (local
// paths on this platform never have drive letters).
inline constexpr wchar_t kDriveSuffix[] = L":\\";

}  // namespace zr
