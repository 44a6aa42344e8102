#pragma once
// ZrServiceCertificates: the TLS identity the service makes for itself at
// its first start, with OpenSSL: a self-signed CA ("Nimbulark Test Service
// CA", valid kCaValidDays) and a server certificate it signs for the names
// localhost and 127.0.0.1 (valid kServerValidDays), each with an EC P-256
// key. The four PEM files go into the data folder, owner read and write
// only (mode 0600) like everything in it; ca.crt is what a client of the
// same user trusts. The CA key is kept so that a later version can issue a new
// server certificate without every client trusting a new CA.
//
// Thread safety: no state; each call makes new keys.

#include <string>

class ZrServiceCertificates {
 public:
  static constexpr char kCaCertFile[] = "ca.crt";
  static constexpr char kCaKeyFile[] = "ca.key";
  static constexpr char kServerCertFile[] = "server.crt";
  static constexpr char kServerKeyFile[] = "server.key";

  // Validity, counted from an hour ago (clocks of a client and the service
  // may differ a little).
  static constexpr long kCaValidDays = 3650;
  static constexpr long kServerValidDays = 825;

  // Makes the CA and the server certificate and writes the four files into
  // folder, which exists. Throws std::runtime_error naming the OpenSSL step
  // or the file that failed.
  static void generate(const std::string& folder);
};
