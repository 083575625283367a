// The one-transfer registry, its cancel command through the real dispatcher, progress records and
// the wait between attempts.

#include "cloud/account/request.h"
#include "cloud/account/transfer_registry.h"
#include "support/headless_harness.h"

#include <atomic>
#include <gtest/gtest.h>
#include <mutex>

using test_support::HeadlessHarness;

namespace {

// A channel that keeps what it is sent.
class RecordingChannel final : public bridge::Channel {
public:
    std::vector<std::string> messages()
    {
        // The copy is made under the lock, so a caller can go through the result while further
        // messages arrive.
        std::lock_guard lock(m_mutex);
        return m_messages;
    }

private:
    void deliver(std::string message) override
    {
        std::lock_guard lock(m_mutex);
        m_messages.push_back(std::move(message));
    }
    std::mutex m_mutex;
    std::vector<std::string> m_messages;
};

// A channel whose page has gone away.
class FailingChannel final : public bridge::Channel {
public:
    std::atomic<int> attempts = 0;

private:
    void deliver(std::string) override
    {
        // Counted before the throw, so a test can see that delivery was tried although it never
        // succeeds.
        ++attempts;
        throw std::runtime_error("the page is gone");
    }
};

// Two spellings of one UUID. The registry compares ids as texts, so the tests use them as two
// different ids.
constexpr std::string_view plain_id = "0f8fad5bd9cb469fa16570867728950e";
constexpr std::string_view hyphenated_id = "0f8fad5b-d9cb-469f-a165-70867728950e";

// Returns the whole reply line, so a comparison with cancel_reply() covers the request id and the
// ok field as well as the value.
std::string cancel(HeadlessHarness& h, std::string_view id)
{
    const auto reply = h.reply_line("cloud_cancel_sync", json::Object {{"operationId", std::string(id)}});
    return json::to_compact(reply);
}

std::string cancel_reply(bool value)
{
    // A cancel that has no effect is still a successful command: cancel_reply(false) has "ok":true
    // and "reply":false, not an error.
    return std::string(R"({"id":"t","ok":true,"reply":)") + (value ? "true" : "false") + "}";
}

} // namespace

TEST(TransferRegistry, EveryUuidFormIsRegisteredAsSentAndOthersAreRefused)
{
    struct Case {
        std::string_view id;
        bool accepted;
    };
    // Upper-case hex digits are accepted, but the urn:uuid: prefix must be lower case. Braces need
    // the hyphenated form, blanks are not trimmed, and a last group of 11 digits instead of 12 is
    // refused.
    const Case cases[] = {
        {plain_id, true},
        {hyphenated_id, true},
        {"{0f8fad5b-d9cb-469f-a165-70867728950e}", true},
        {"urn:uuid:0f8fad5b-d9cb-469f-a165-70867728950e", true},
        {"0F8FAD5B-D9CB-469F-A165-70867728950E", true},
        {"abc", false},
        {"", false},
        {" 0f8fad5bd9cb469fa16570867728950e", false},
        {"URN:UUID:0f8fad5b-d9cb-469f-a165-70867728950e", false},
        {"0f8fad5b-d9cb-469f-a165-70867728950", false},
        {"{0f8fad5bd9cb469fa16570867728950e}", false},
    };
    for (const auto& c : cases) {
        // An accepted id occupies the single slot, so every case needs its own harness.
        HeadlessHarness h;
        auto flags = cloud::begin_cloud_operation(h.state().cloud_context, c.id);
        ASSERT_EQ(flags.has_value(), c.accepted) << c.id;
        auto cloud = h.state().cloud.lock().value();
        if (!c.accepted) {
            EXPECT_EQ(flags.error(), "Cloud sync operation id is invalid.");
            EXPECT_FALSE(cloud->active_operation) << c.id;
            continue;
        }
        ASSERT_TRUE(cloud->active_operation);
        // The id is kept as sent, with its braces, prefix and letter case, because cancel and
        // finish must later match that text.
        EXPECT_EQ(cloud->active_operation->operation_id, c.id);
        EXPECT_FALSE(flags->cancel->load());
        EXPECT_TRUE(flags->cancellable->load());
        // This compares the handles, not the values behind them: the registry and the transfer
        // must share one flag, or a cancel command would never reach the running transfer.
        EXPECT_EQ(cloud->active_operation->cancel, flags->cancel);
    }
}

TEST(TransferRegistry, ASecondBeginFailsEvenWithTheSameIdAndAnInvalidIdIsCheckedFirst)
{
    HeadlessHarness h;
    ASSERT_TRUE(cloud::begin_cloud_operation(h.state().cloud_context, plain_id));
    EXPECT_EQ(cloud::begin_cloud_operation(h.state().cloud_context, plain_id).error(),
        "Another Cloud transfer is already running.");
    EXPECT_EQ(cloud::begin_cloud_operation(h.state().cloud_context, hyphenated_id).error(),
        "Another Cloud transfer is already running.");
    // The slot is taken here as well, so this error shows that the form of the id is checked
    // before the slot.
    EXPECT_EQ(cloud::begin_cloud_operation(h.state().cloud_context, "abc").error(),
        "Cloud sync operation id is invalid.");
    // The refused attempts must leave the first transfer's entry untouched.
    EXPECT_EQ(h.state().cloud.lock().value()->active_operation->operation_id, plain_id);
}

// Finishing is tied to the exact text of the id, so a finish that carries another id cannot free
// the slot under a running transfer.
TEST(TransferRegistry, FinishWithAnotherIdLeavesTheEntryAndWithItsOwnIdFreesTheSlot)
{
    HeadlessHarness h;
    ASSERT_TRUE(cloud::begin_cloud_operation(h.state().cloud_context, plain_id));
    cloud::finish_cloud_operation(h.state().cloud_context, hyphenated_id); // the same UUID, another text
    EXPECT_TRUE(h.state().cloud.lock().value()->active_operation);
    cloud::finish_cloud_operation(h.state().cloud_context, plain_id);
    EXPECT_FALSE(h.state().cloud.lock().value()->active_operation);
    EXPECT_TRUE(cloud::begin_cloud_operation(h.state().cloud_context, hyphenated_id));
}

TEST(CloudCancelSync, RepliesFalseWithoutATransferForAnotherIdAndPastThePointOfNoReturn)
{
    HeadlessHarness h;
    // Nothing is registered yet, and the command answers false instead of failing.
    EXPECT_EQ(cancel(h, plain_id), cancel_reply(false));

    auto flags
        = cloud::begin_cloud_operation(h.state().cloud_context, "0F8FAD5BD9CB469FA16570867728950E").value();
    // The same UUID as the registered one, but it differs in both hyphens and letter case.
    EXPECT_EQ(cancel(h, hyphenated_id), cancel_reply(false));
    // Ids are compared as texts: the lower-case form of an upper-case id is another id.
    EXPECT_EQ(cancel(h, plain_id), cancel_reply(false));
    EXPECT_FALSE(flags.cancel->load());

    // The transfer clears this flag once it can no longer be stopped. The id in the next call
    // matches exactly, so the false reply comes from this flag alone, and the cancel flag must
    // stay down so that the transfer does not abort after that point.
    flags.cancellable->store(false);
    EXPECT_EQ(cancel(h, "0F8FAD5BD9CB469FA16570867728950E"), cancel_reply(false));
    EXPECT_FALSE(flags.cancel->load());
}

TEST(CloudCancelSync, SetsTheFlagOfACancellableTransferWhichStaysRegistered)
{
    HeadlessHarness h;
    auto flags = cloud::begin_cloud_operation(h.state().cloud_context, plain_id).value();
    EXPECT_EQ(cancel(h, plain_id), cancel_reply(true));
    EXPECT_TRUE(flags.cancel->load());
    // Cancelling only raises the flag. The entry remains until finish_cloud_operation() is called,
    // so a new transfer cannot start while the canceled one is still winding down.
    EXPECT_TRUE(h.state().cloud.lock().value()->active_operation);
    // This is how a transfer notices the cancel: the check turns the raised flag into an error it
    // can return.
    EXPECT_EQ(cloud::check_cloud_operation(flags.cancel).error(), "Cloud sync canceled.");
    EXPECT_EQ(cloud::begin_cloud_operation(h.state().cloud_context, hyphenated_id).error(),
        "Another Cloud transfer is already running.");
}

TEST(CloudCancelSync, WithoutAnOperationIdFailsOnThatKey)
{
    HeadlessHarness h;
    const auto error = h.error("cloud_cancel_sync", json::Object {});
    // The error has to name the missing key; the rest of its wording is left open.
    EXPECT_NE(error.find("operationId"), std::string::npos) << error;
}

TEST(CloudProgress, ARecordHasItsSixKeysInOrderAndCapsCompletedAtTheTotal)
{
    struct Case {
        uint64_t completed, total;
        bool cancellable;
        std::string_view message;
        std::string_view expected;
    };
    // 150 of 100 bytes is reported as 100, and a total of zero is allowed. The largest 64-bit
    // value must appear with all its digits, which a detour through a double would round. Quotes
    // and the newline in the message must come out escaped.
    const Case cases[] = {
        {150, 100, true, "Uploading private source assets",
            R"({"operationId":"op","phase":"uploading","completedBytes":100,"totalBytes":100,"cancellable":true,"message":"Uploading private source assets"})"},
        {0, 0, false, "",
            R"({"operationId":"op","phase":"uploading","completedBytes":0,"totalBytes":0,"cancellable":false,"message":""})"},
        {UINT64_MAX, UINT64_MAX, true, "say \"hi\"\n",
            R"({"operationId":"op","phase":"uploading","completedBytes":18446744073709551615,"totalBytes":18446744073709551615,"cancellable":true,"message":"say \"hi\"\n"})"},
    };
    for (const auto& c : cases) {
        auto channel = std::make_shared<RecordingChannel>();
        cloud::report_cloud_progress(
            channel, "op", "uploading", c.completed, c.total, c.cancellable, c.message);
        ASSERT_EQ(channel->messages().size(), 1u);
        // Comparing texts instead of parsed values also fixes the order of the keys.
        EXPECT_EQ(channel->messages()[0], c.expected);
        // The text is what the JSON writer would make of the same record.
        EXPECT_TRUE(json::parse(channel->messages()[0]));
    }
}

TEST(CloudProgress, AFailedDeliveryIsIgnored)
{
    const auto failing = std::make_shared<FailingChannel>();
    EXPECT_NO_THROW(cloud::report_cloud_progress(failing, "op", "uploading", 1, 2, true, "m"));
    // Exactly one attempt: the exception is swallowed and the delivery is not repeated. A null
    // channel, as in the next call, is accepted too.
    EXPECT_EQ(failing->attempts, 1);
    EXPECT_NO_THROW(cloud::report_cloud_progress(nullptr, "op", "uploading", 1, 2, true, "m"));
}
