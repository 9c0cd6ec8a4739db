#include "model/NotificationReceiver.h"

NotificationReceiver::NotificationReceiver()
    : self(std::make_shared<NotificationReceiver*>(this))
{
}

// A copy is a new subscriber: it gets a token of its own and none of the original's subscriptions.
NotificationReceiver::NotificationReceiver(const NotificationReceiver&)
    : self(std::make_shared<NotificationReceiver*>(this))
{
}

NotificationReceiver& NotificationReceiver::operator=(const NotificationReceiver&)
{
    return *this;
}

NotificationReceiver::~NotificationReceiver() = default;
