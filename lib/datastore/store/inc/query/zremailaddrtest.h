#pragma once
// makeEmailAddrTest: the test that finds a user record by one of its e-mail
// addresses. User records keep their addresses in the map "email_addrs",
// keyed by the lower-cased address; the test is a map operator on the entry
// under the lower-cased address, with no condition on the entry itself.
// The authentication handler queries user records with it.
//
// A free function without state; safe on any thread. The caller owns the
// operator.

#include <memory>
#include <string>

class ZrMapOp;

std::unique_ptr<ZrMapOp> makeEmailAddrTest(const std::wstring& address);
