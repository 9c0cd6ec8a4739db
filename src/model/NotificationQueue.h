#pragma once
// A small publish/subscribe queue: subscribers are called in subscription order, synchronously in
// the poster's thread. The queue holds its subscriptions; they hold the queue and their receivers
// only weakly, so a queue can be a plain member and a subscription keeps nobody alive.

#include "model/NotificationHandle.h"

#include <any>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class NotificationObj;
class NotificationReceiver;

class NotificationQueue {
public:
    NotificationQueue();
    ~NotificationQueue();
    NotificationQueue(const NotificationQueue&) = delete;
    NotificationQueue& operator=(const NotificationQueue&) = delete;

    // Appends a subscription; the same receiver may subscribe any number of times. The
    // subscription lasts until the handle is released or destroyed.
    NotificationHandle AddListener(NotificationReceiver& receiver, int32_t id, const std::string& name);
    // Calls every subscriber with its id and info. The list of one delivery is fixed when it
    // starts: a subscription made meanwhile is called from the next delivery on. Subscribers that
    // no longer exist or whose subscription ended during the delivery are skipped. On a
    // cooperative thread, yields after each call; on the main context, runs nothing else in
    // between. An exception raised by a subscriber ends the delivery and reaches the poster.
    void NotifyAll(const std::any& info);
    // The queue side of NotificationObj::Release; none does nothing.
    void RemoveListener(NotificationObj* subscription);
    bool Empty() const { return subs.empty(); }

private:
    friend class NotificationObj;
    std::vector<std::shared_ptr<NotificationObj>> subs;
    std::shared_ptr<NotificationQueue*> self;
};
