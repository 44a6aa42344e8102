/*
 * Defines the ZrEmail destructor out of line, with default behaviour.
 */
#include "contact/zremail.h"

ZrEmail::~ZrEmail() = default;
