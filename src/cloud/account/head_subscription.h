#pragma once

// The running subscription to a workspace's head, as the cloud state holds it: the subscription
// task looks at the stop flag before each wait for the next head value and ends once it is set.
// Unsubscribe, a replacing subscribe, unlink and sign-out take the registration out of
// `CloudRuntimeState::head_subscription` and set its flag; the flag only ever goes from false to
// true. The task itself empties the slot when it ends, but only while the slot still holds its id.

#include <atomic>
#include <memory>
#include <string>

namespace cloud {

struct ActiveCloudHeadSubscription {
    std::string subscription_id;
    std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
};

} // namespace cloud
