#pragma once
// A subscriber of a NotificationQueue. Subscriptions refer to it only weakly, through a lifetime
// token it owns: a destroyed receiver is never called, and a subscription never keeps it alive.
// A receiver ends its subscriptions (releases its handles) before or while it is destroyed.

#include <any>
#include <cstdint>
#include <memory>

class NotificationReceiver {
public:
    // id: the one chosen at subscription; info: the poster's value, unchanged. On the process-wide
    // change queue info holds a ChunkChangeInfo; a buffer's own listeners get a DataCache*.
    virtual void Notify(int32_t id, const std::any& info) = 0;

    // What a subscription holds of its receiver.
    std::weak_ptr<NotificationReceiver*> WeakSelf() const { return self; }

protected:
    NotificationReceiver();
    NotificationReceiver(const NotificationReceiver&);
    NotificationReceiver& operator=(const NotificationReceiver&);
    virtual ~NotificationReceiver();

private:
    std::shared_ptr<NotificationReceiver*> self;
};
