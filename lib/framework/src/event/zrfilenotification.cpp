#include "event/zrfilenotification.h"

ZrFileNotification::~ZrFileNotification() = default;
