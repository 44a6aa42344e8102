#include "db/zrdatabaselistener.h"

void ZrDatabaseListener::handleStatus(ZrDatabaseStatus /*status*/) {}
