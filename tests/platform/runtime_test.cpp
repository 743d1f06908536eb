/*
 * Checks the primitives that threads use to hand work and answers to each other: one-time replies,
 * channels, the two task pools, timers and the clocks. Most tests move a sender into a task or
 * timer callback and wait on the receiver, so the reply doubles as proof that the callback ran.
 * Dropping a sender, closing a channel and destroying a timer are tested as signals of their own,
 * because waiting code depends on them to wake up or stay quiet. The pools are shared by the whole
 * process, so tasks that borrow locals must be finished before a test returns.
 */
#include "platform/runtime.h"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <map>
#include <thread>

using namespace std::chrono_literals;

TEST(Oneshot, DeliversTheValueOnce) {
    auto [sender, receiver] = runtime::oneshot<int>();
    EXPECT_FALSE(receiver.try_recv().has_value()); // pending
    EXPECT_TRUE(sender.send(7));
    EXPECT_FALSE(sender.send(8)); // a second value has nowhere to go
    EXPECT_EQ(receiver.wait(), 7);
    // The single value was taken by the wait above, so a second wait reports the end instead of
    // blocking.
    EXPECT_EQ(receiver.wait().error(), "closed");
}

TEST(Oneshot, DroppedSenderClosesTheReply) {
    auto [sender, receiver] = runtime::oneshot<std::string>();
    // The task does nothing with the sender. Once it has run, its captures are destroyed, the last
    // shared pointer goes, and that alone must wake the waiting receiver.
    runtime::spawn([s = std::make_shared<runtime::Sender<std::string>>(std::move(sender))] {});
    EXPECT_EQ(receiver.wait().error(), "closed");
}

TEST(Oneshot, WaitForTimesOutThenStillReceives) {
    auto [sender, receiver] = runtime::oneshot<int>();
    // A timeout does not use up the receiver: the same one gets the value sent afterwards.
    EXPECT_EQ(receiver.wait_for(1ms).error(), "timed out");
    sender.send(3);
    EXPECT_EQ(receiver.wait_for(1s), 3);
}

TEST(Oneshot, SendFailsOnceTheReceiverIsGone) {
    auto [sender, receiver] = runtime::oneshot<int>();
    { auto gone = std::move(receiver); }
    EXPECT_TRUE(sender.is_closed());
    EXPECT_FALSE(sender.send(1));
}

TEST(Oneshot, AnswersAcrossThreads) {
    auto [sender, receiver] = runtime::oneshot<std::thread::id>();
    runtime::spawn([s = std::make_shared<runtime::Sender<std::thread::id>>(std::move(sender))] {
        s->send(std::this_thread::get_id());
    });
    auto id = receiver.wait();
    ASSERT_TRUE(id);
    EXPECT_NE(*id, std::this_thread::get_id());
}

// The tasks copy the channel and still feed the one read here, so copies share a single queue.
TEST(Channel, KeepsEachProducersOrder) {
    runtime::Channel<std::pair<int, int>> channel;
    constexpr int PRODUCERS = 4, EACH = 500;
    std::latch done(PRODUCERS);
    for (int p = 0; p < PRODUCERS; ++p)
        runtime::spawn([=, &done] {
            for (int i = 0; i < EACH; ++i)
                channel.send({p, i});
            done.count_down();
        });
    std::map<int, int> next;
    for (int n = 0; n < PRODUCERS * EACH; ++n) {
        auto value = channel.recv();
        ASSERT_TRUE(value);
        // The map starts each producer at 0 and counts up, so producer 2 must deliver 0, 1, 2 and
        // so on to 499. Values of different producers may mix freely.
        EXPECT_EQ(value->second, next[value->first]++) << "producer " << value->first;
    }
    // The tasks hold a reference to the latch on this stack, so all four must have counted down
    // before the test returns.
    done.wait();
    EXPECT_FALSE(channel.try_recv());
}

TEST(Channel, ClosedChannelDrainsThenEnds) {
    runtime::Channel<int> channel;
    EXPECT_TRUE(channel.send(1));
    EXPECT_TRUE(channel.send(2));
    channel.close();
    EXPECT_FALSE(channel.send(3));
    EXPECT_EQ(channel.recv(), 1);
    EXPECT_EQ(channel.recv(), 2);
    EXPECT_EQ(channel.recv(), std::nullopt);
    EXPECT_EQ(channel.recv_for(1ms), std::nullopt);
}

TEST(Channel, RecvWakesWhenClosedFromAnotherThread) {
    runtime::Channel<int> channel;
    runtime::spawn([channel] { channel.close(); });
    // The close may happen before or during this call; both must end it with no value.
    EXPECT_EQ(channel.recv(), std::nullopt);
}

TEST(Pools, BlockingPoolGrowsSoWaitingTasksDoNotStarve) {
    // Every task waits for all the others: a fixed small pool would dead-lock here.
    constexpr int TASKS = 24;
    std::latch all_started(TASKS);
    std::latch finished(TASKS);
    for (int i = 0; i < TASKS; ++i)
        runtime::spawn_blocking([&] {
            all_started.arrive_and_wait();
            finished.count_down();
        });
    finished.wait();
    SUCCEED();
}

TEST(Pools, ATaskThatThrowsDoesNotTakeThePoolDown) {
    runtime::spawn([] { throw std::runtime_error("boom"); });
    auto [sender, receiver] = runtime::oneshot<int>();
    runtime::spawn([s = std::make_shared<runtime::Sender<int>>(std::move(sender))] { s->send(1); });
    EXPECT_EQ(receiver.wait(), 1);
    EXPECT_GE(runtime::worker_count(), 2u);
}

TEST(Timer, FiresOnTheWorkerPool) {
    auto [sender, receiver] = runtime::oneshot<bool>();
    // The handle has to be kept: destroying it cancels the timer, and the callback would not run.
    auto timer = runtime::after(1ms, [s = std::make_shared<runtime::Sender<bool>>(std::move(sender))] {
        s->send(true);
    });
    EXPECT_EQ(receiver.wait_for(5s), true);
    EXPECT_TRUE(timer.fired());
}

TEST(Timer, CancelledOrDestroyedTimerNeverFires) {
    std::atomic<int> fired = 0;
    {
        // Long enough that a loaded machine cannot reach the deadline before cancel() runs: a timer
        // whose callback has already started is allowed to finish.
        auto timer = runtime::after(400ms, [&] { ++fired; });
        timer.cancel();
        auto dropped = runtime::after(400ms, [&] { ++fired; });
    }
    // A later timer on the same pool fires after both would have.
    auto [sender, receiver] = runtime::oneshot<bool>();
    // Started last and 200 ms longer than the other two, so its reply comes after both deadlines
    // have passed.
    auto later = runtime::after(600ms, [s = std::make_shared<runtime::Sender<bool>>(std::move(sender))] {
        s->send(true);
    });
    ASSERT_EQ(receiver.wait_for(5s), true);
    EXPECT_EQ(fired.load(), 0);
}

TEST(Clock, ManualClockMovesOnlyWhenAdvanced) {
    runtime::ManualClock clock;
    runtime::Clock& as_clock = clock;
    auto start = as_clock.now();
    EXPECT_EQ(as_clock.now(), start);
    clock.advance(10s);
    EXPECT_EQ(as_clock.now() - start, std::chrono::steady_clock::duration(10s));
    // Reading the steady clock first makes the comparison certain, since that clock does not go
    // backwards.
    auto before = std::chrono::steady_clock::now();
    EXPECT_GE(runtime::SystemClock::instance().now(), before);
}
