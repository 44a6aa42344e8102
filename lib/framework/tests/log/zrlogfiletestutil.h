#pragma once
// Helpers for the log-file tests: decompression of gzip files by the gzip tool
// and by zlib's own inflate.

#include <stdio.h>
#include <stdlib.h>
#include <zlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "test_support/zrtempdir.h"

namespace zrtest {

// What "gzip -dc" writes for the file; nothing when gzip fails.
inline std::optional<std::string> gunzipWithTool(const std::string& path) {
  std::string command = "gzip -dc '" + path + "' 2>/dev/null";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return std::nullopt;
  std::string out;
  char buf[8192];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
  int status = ::pclose(pipe);
  if (status != 0) return std::nullopt;
  return out;
}

// zlib's inflate of a whole gzip stream (it must end exactly at the end).
inline std::optional<std::string> gunzipWithZlib(const std::string& compressed) {
  z_stream s{};
  if (inflateInit2(&s, 31) != Z_OK) return std::nullopt;
  s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(compressed.data()));
  s.avail_in = static_cast<uInt>(compressed.size());
  std::string out;
  int rc;
  do {
    char buf[16384];
    s.next_out = reinterpret_cast<Bytef*>(buf);
    s.avail_out = sizeof buf;
    rc = inflate(&s, Z_NO_FLUSH);
    if (rc != Z_OK && rc != Z_STREAM_END) break;
    out.append(buf, sizeof buf - s.avail_out);
  } while (rc != Z_STREAM_END);
  bool whole = rc == Z_STREAM_END && s.avail_in == 0;
  inflateEnd(&s);
  if (!whole) return std::nullopt;
  return out;
}

}  // namespace zrtest
