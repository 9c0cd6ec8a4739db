/*
 * Ties a subscription to its queue and receiver through weak tokens, so either may be destroyed
 * first.
 */
#include "model/NotificationObj.h"

#include "model/NotificationQueue.h"
#include "model/NotificationReceiver.h"

NotificationObj::NotificationObj(NotificationQueue& queue, NotificationReceiver& receiver, int32_t id,
                                 std::string name)
    : recID(id)
    , rcvrName(std::move(name))
    , mReceiver(receiver.WeakSelf())
    , owner(queue.self)
{
}

void NotificationObj::Release()
{
    // This may drop the queue's reference to this object, so the resets below need the caller to
    // hold another.
    if (auto queue = owner.lock())
        (*queue)->RemoveListener(this);
    owner.reset();
    mReceiver.reset();
}

NotificationReceiver* NotificationObj::Receiver() const
{
    auto receiver = mReceiver.lock();
    return receiver ? *receiver : nullptr;
}
