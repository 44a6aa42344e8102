#include "query/zrdatastoresession.h"

ZrDatastoreSession::~ZrDatastoreSession() = default;
