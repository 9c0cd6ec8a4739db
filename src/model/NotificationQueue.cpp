#include "model/NotificationQueue.h"

#include "framework/Thread.h"
#include "model/NotificationObj.h"
#include "model/NotificationReceiver.h"

#include <algorithm>

NotificationQueue::NotificationQueue()
    : self(std::make_shared<NotificationQueue*>(this))
{
}

NotificationQueue::~NotificationQueue()
{
    // The subscriptions outlive the queue in their handles; they must know it is gone.
    for (auto& sub : subs)
        sub->owner.reset();
}

NotificationHandle NotificationQueue::AddListener(NotificationReceiver& receiver, int32_t id, const std::string& name)
{
    auto sub = std::make_shared<NotificationObj>(*this, receiver, id, name);
    subs.push_back(sub);
    return NotificationHandle(sub);
}

void NotificationQueue::NotifyAll(const std::any& info)
{
    // The copy holds the subscriptions of this delivery however subs changes meanwhile.
    std::vector<std::shared_ptr<NotificationObj>> delivery = subs;
    for (auto& sub : delivery) {
        if (NotificationReceiver* receiver = sub->Receiver()) {
            receiver->Notify(sub->recID, info);
            // A cooperative thread lets the others run between calls. The main context does not:
            // a yield there serves events and other threads inside the notice, which would then
            // run whatever they do (a request to a peer, a dialog) before its poster goes on.
            if (!Thread::OnMainContext())
                Thread::YieldNow();
        }
    }
}

void NotificationQueue::RemoveListener(NotificationObj* subscription)
{
    if (!subscription)
        return;
    auto it = std::find_if(subs.begin(), subs.end(), [&](const auto& sub) { return sub.get() == subscription; });
    // Clear the receiver before the entry goes: the erase may drop the last reference to it.
    subscription->mReceiver.reset();
    if (it != subs.end())
        subs.erase(it);
}
