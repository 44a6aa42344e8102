/*
 * Defines the ZrPhone destructor out of line, with default behaviour.
 */
#include "contact/zrphone.h"

ZrPhone::~ZrPhone() = default;
