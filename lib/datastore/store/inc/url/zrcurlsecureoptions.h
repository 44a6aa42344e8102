#pragma once
// zrApplySecureCurlOptions: the transport rules every libcurl request of the
// client follows, in one place so that each user of libcurl applies the
// same ones: https alone (http too only where the plain-http policy allows
// it), also after a redirect; TLS 1.2 or later; the peer's certificate and
// its host name verified, against the given PEM file of trusted CAs (the
// system's store when it is empty); redirects not followed; no signals.
//
// Thread safety: sets options on one easy handle, which belongs to the
// calling thread for the call.

#include <curl/curl.h>

#include <string>

#include "url/zrstorageserviceconnector.h"

// CURLE_OK, or the code of the first option libcurl refused (the options
// after it are not set).
CURLcode zrApplySecureCurlOptions(CURL* easy, const std::string& caFile, ZrPlainHttp plainHttp);
