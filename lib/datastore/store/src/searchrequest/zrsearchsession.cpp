#include "searchrequest/zrsearchsession.h"

ZrSearchSession::~ZrSearchSession() = default;
