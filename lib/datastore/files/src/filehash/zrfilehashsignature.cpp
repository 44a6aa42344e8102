/*
 * Copies a digest and its algorithm name into a storage service signature. A hash lacking either
 * one returns false and leaves the signature as it was.
 */
#include "filehash/zrfilehashsignature.h"

#include <string>

#include "filehash/zrfilehash.h"
#include "text/zrunicode.h"
#include "url/zrstorageserviceconnector.h"

bool zrReadFileHashSignature(const ZrFileHash& hash, ZrStorageServiceSignature& signature) {
  const std::wstring algorithm = hash.getAlgorithmName();
  if (hash.getHashLength() == 0 || algorithm.empty()) return false;
  signature.hashBytes.assign(reinterpret_cast<const char*>(hash.getHashBytes()), hash.getHashLength());
  signature.algorithm = zr::toNarrow(algorithm);
  return true;
}
