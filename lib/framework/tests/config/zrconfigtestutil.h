#pragma once
// A temporary folder for configuration tests, removed with its files.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "test_support/zrtempdir.h"
#include "text/zrunicode.h"

namespace zrtest {

// A temporary folder for configuration files, named in core text.
class TempConfigDir : public TempDir {
 public:
  // The folder as core text.
  std::wstring path() const { return wpath(); }
  // Writes a file (UTF-8) below the folder; returns its full path.
  std::wstring write(const std::wstring& name, const std::string& content) const {
    std::filesystem::path file = std::filesystem::path(TempDir::path()) / zr::toNarrow(name);
    std::filesystem::create_directories(file.parent_path());
    writeFile(file.string(), content);
    return zr::fromNarrow(file.string());
  }
};

}  // namespace zrtest
