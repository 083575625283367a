#pragma once

// The running subscription to a workspace's head, as the cloud state holds it: the subscription
// task looks at the stop flag before each wait for the next head value and ends once it is set.

#include <atomic>
#include <memory>
#include <string>

namespace cloud {

struct ActiveCloudHeadSubscription {
    std::string subscription_id;
    std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
};

} // namespace cloud
