#pragma once
// ZrRsyncFile: the three rsync steps over whole files, as both ends of
// differential sync use them: the signature of a basis file, the delta of a
// new file against a signature, and the patch of a basis with a delta that
// gives back the new file. Files in, files out; every failure is a status
// (with a log line), never an exception, and leaves no output file behind:
// each output is written beside its final name (the name and kPartSuffix),
// synced, renamed over it once complete, and its folder synced.
//
// A patch only replays the delta: a delta made against another basis gives a
// wrong file without failing, so the caller checks the result's hash before
// it is renamed into place (accept). A delta is outside input: a patch
// writes at most the size its caller expects of the new file and copies
// only from within the basis, and fails as soon as the delta asks for more.
//
// Thread safety: no state; any thread, on distinct output files.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "filehash/zrrsyncsegments.h"

class ZrRsyncFile {
 public:
  // Appended to an output's name for the file it is written to first; a
  // process killed mid-write leaves that file (its owner sweeps them).
  static constexpr char kPartSuffix[] = ".part";

  enum class Status : int32_t {
    kOk = 0,
    // An input file could not be opened or read.
    kInputFailed = 1,
    // The output could not be created, written or renamed into place.
    kOutputFailed = 2,
    // A signature or delta that the library refuses (not its format, cut
    // short, damaged).
    kCorrupt = 3,
    // Any other failure of the library.
    kFailed = 4,
    // The caller refused the complete output (accept returned false).
    kRejected = 5,
  };

  // Shown each piece of an output as it is written (in order, once).
  using Written = std::function<void(const uint8_t* bytes, size_t length)>;
  // Asked once the whole output is written and synced, before it is renamed
  // into place: false removes it and leaves outputPath as it was.
  using Accept = std::function<bool()>;

  // Writes the signature of basisPath to signaturePath, in the library's
  // recommended format and block length for the basis's size. A large basis
  // is read by several threads at once, in segments of at least
  // minimumSegmentBytes (ZrRsyncSegments); the signature is the same.
  static Status signature(const std::string& basisPath, const std::string& signaturePath,
                          int64_t minimumSegmentBytes = ZrRsyncSegments::kMinimumBytes);
  // Writes the delta of newPath against the signature to deltaPath.
  static Status delta(const std::string& signaturePath, const std::string& newPath, const std::string& deltaPath);
  // Writes basisPath patched with the delta to outputPath (which must not be
  // basisPath); written, when set, sees the new file's bytes as they are
  // written, so a caller can hash them without reading the file again, and
  // accept, when set, decides whether the output replaces outputPath. A
  // delta whose output would outgrow maxOutputBytes (nothing may be written
  // when it is negative), or that copies from outside the basis, is
  // kCorrupt, and no byte past maxOutputBytes is written or shown.
  static Status patch(const std::string& basisPath, const std::string& deltaPath, const std::string& outputPath,
                      int64_t maxOutputBytes, const Written& written = {}, const Accept& accept = {});

  static const char* describe(Status status);
};
