#pragma once
// The handle of one subscription (NotificationQueue::AddListener): releasing or destroying it ends
// the subscription.

#include "model/AutoReleaser.h"

class NotificationHandle : public AutoReleaser {
public:
    using AutoReleaser::AutoReleaser;
};
