/*
 * Defines the virtual destructor out of line; it lets implementers be deleted through QuitConsent.
 */
#include "app/QuitConsent.h"

QuitConsent::~QuitConsent() = default;
