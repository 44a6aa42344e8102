#pragma once
// ZrAuthenticationData: what a peer presents to log in, as the accepting
// side of the protocol hands it to the authentication manager and from
// there to the back end of its domain: the user name and the domain first,
// then the nonce the server sent, the hash the peer computed from it and
// the name of the hash algorithm. The password itself never travels.
//
// A plain value; safe to copy between threads.

#include <cstdint>
#include <string>
#include <vector>

struct ZrAuthenticationData {
  std::wstring userName;
  std::wstring domain;
  std::vector<uint8_t> nonce;
  std::vector<uint8_t> hash;
  std::wstring hashAlgorithm;
};
