#pragma once
// ZrFsCasePolicy: whether the names of a volume are matched with or without
// regard to case, recorded per volume alias for the life of the process.
//
// Linux file systems are case-sensitive: two names that differ only in case
// are two items, so their paths must stay apart (the munged form keeps the
// case). FAT and exFAT volumes (vfat, msdos, umsdos, exfat) match names
// without regard to case; on them the munged form is upper-cased, so every
// spelling of a name is one key. A volume whose type is not known yet is
// case-sensitive.
//
// A policy is recorded once per alias and never changes afterwards, so a
// key written for a volume always munges the same way. The policy follows
// from the file-system type, a property of the volume (its id comes from the
// same file system), so it is the same in every run.
//
// Thread safety: any thread. Look-ups of small aliases read one atomic.

#include <cstdint>
#include <string_view>

class ZrFsDiskManager;
class ZrFsDiskProbe;

class ZrFsCasePolicy {
 public:
  // Whether a file system of this type (as the mount table names it)
  // matches names without regard to case.
  static bool isCaseInsensitiveType(std::wstring_view fsType);

  // The alias's recorded policy; false (case-sensitive) when none is.
  static bool isCaseInsensitive(int32_t alias);
  // Whether a policy is recorded for the alias.
  static bool isKnown(int32_t alias);
  // Records the alias's policy unless one is recorded already. Returns the
  // policy in force afterwards.
  static bool record(int32_t alias, bool caseInsensitive);
  // Records the policy of a mounted alias from its mount's file-system type
  // (the mount at the disk manager's root path of the alias, as the probe
  // reports it; case-sensitive when the table shows no mount there).
  // Nothing is recorded while the volume has no root path. Takes
  // the disk manager's lock inside its call; call it without locks held.
  static void learn(ZrFsDiskManager& disks, int32_t alias, ZrFsDiskProbe& probe);

  // Forgets every recorded policy (tests that reuse aliases for other
  // volumes).
  static void resetForTesting();
};
