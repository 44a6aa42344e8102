#pragma once
// A temporary folder for configuration tests, removed with its files.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "text/zrunicode.h"

namespace zrtest {

class TempConfigDir {
 public:
  TempConfigDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "zrconfig-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
    m_path = pattern;
  }
  ~TempConfigDir() {
    std::error_code ec;
    std::filesystem::remove_all(m_path, ec);
  }
  TempConfigDir(const TempConfigDir&) = delete;
  TempConfigDir& operator=(const TempConfigDir&) = delete;

  // The folder as core text.
  std::wstring path() const { return zr::fromNarrow(m_path.string()); }
  // Writes a file (UTF-8) below the folder; returns its full path.
  std::wstring write(const std::wstring& name, const std::string& content) const {
    std::filesystem::path file = m_path / zr::toNarrow(name);
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << content;
    return zr::fromNarrow(file.string());
  }

 private:
  std::filesystem::path m_path;
};

}  // namespace zrtest
