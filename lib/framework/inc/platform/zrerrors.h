#pragma once
// Result codes of file and system operations.
//
// One number space is shared by errno values where Linux has them (2, 12, 13,
// 17 ...) and the Windows system codes that callers test (3, 5, 32, 145, 183
// ...). This header names the Windows codes and maps errno to them, the one
// place where that mapping is made.

#include <string>

namespace zr {

// Windows system codes that callers test.
constexpr int kErrorFileNotFound = 2;
constexpr int kErrorPathNotFound = 3;
constexpr int kErrorAccessDenied = 5;
constexpr int kErrorInvalidHandle = 6;
constexpr int kErrorNotEnoughMemory = 8;
constexpr int kErrorNoMoreFiles = 18;
constexpr int kErrorWriteProtect = 19;
constexpr int kErrorSharingViolation = 32;
constexpr int kErrorNotSupported = 50;
constexpr int kErrorDevNotExist = 55;
constexpr int kErrorFileExists = 80;
constexpr int kErrorInvalidParameter = 87;
constexpr int kErrorDiskFull = 112;
constexpr int kErrorInvalidName = 123;
constexpr int kErrorDirNotEmpty = 145;
constexpr int kErrorAlreadyExists = 183;
constexpr int kErrorFilenameExcedRange = 206;
constexpr int kErrorDirectory = 267;

// errno values that the shared number space keeps as they are.
constexpr int kEnoent = 2;
constexpr int kEnxio = 6;
constexpr int kEnomem = 12;
constexpr int kEacces = 13;
constexpr int kEexist = 17;

// The Windows code a Windows system call would have set for this errno, or
// the errno itself when no Windows code is tested for it. ENOENT gives
// kErrorFileNotFound; callers for which a missing parent means
// kErrorPathNotFound say so with missingIsPath.
int systemErrorFromErrno(int err, bool missingIsPath = false);

// The calling thread's errno (the system's last error on Linux).
int lastSystemError();

// The run-time library's text for an errno value ("No such file or directory").
std::wstring errnoText(int err);

}  // namespace zr

using zr::lastSystemError;
