#pragma once
// One subscription to a NotificationQueue. It refers to its queue and its receiver only weakly;
// it is in its queue exactly while owner is set, and once ended nothing sets owner or mReceiver
// again.

#include "model/Releasable.h"

#include <cstdint>
#include <memory>
#include <string>

class NotificationQueue;
class NotificationReceiver;

class NotificationObj : public Releasable {
public:
    // Does not add itself to the queue; NotificationQueue::AddListener does that.
    NotificationObj(NotificationQueue& queue, NotificationReceiver& receiver, int32_t id, std::string name);

    // Ends the subscription; a second call does nothing more.
    void Release() override;
    // The subscriber while it exists and the subscription has not ended, else none.
    NotificationReceiver* Receiver() const;

    int32_t recID;
    std::string rcvrName;

private:
    friend class NotificationQueue;
    std::weak_ptr<NotificationReceiver*> mReceiver;
    std::weak_ptr<NotificationQueue*> owner;
};
