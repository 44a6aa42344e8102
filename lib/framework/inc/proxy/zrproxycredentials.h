#pragma once
// ZrProxyCredentials: the user name, password and (NTLM) domain configured
// for the HTTP proxy. The password never reaches a log line.

#include <string>

struct ZrProxyCredentials {
  std::wstring user;
  std::wstring password;
  std::wstring domain;
};
