#include "event/zrfilenotificationlistener.h"

ZrFileNotificationListener::~ZrFileNotificationListener() = default;

void ZrFileNotificationListener::onNotification(ZrFileNotification*) {}

void ZrFileNotificationListener::onRemoveNotification(ZrFileNotification*) {}
