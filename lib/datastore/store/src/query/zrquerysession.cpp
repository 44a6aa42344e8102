#include "query/zrquerysession.h"

ZrQuerySession::~ZrQuerySession() = default;
