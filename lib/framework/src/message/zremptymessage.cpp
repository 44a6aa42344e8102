#include "message/zremptymessage.h"

ZrEmptyMessage::~ZrEmptyMessage() = default;
