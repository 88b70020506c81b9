// The places of work that runs a few at once: the places taken in the order
// asked, the bound of those waiting, and a wait that ends with its context.
#include "platform/slots.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <optional>
#include <thread>

using platform::Slots;
using namespace std::chrono_literals;

namespace {

TEST(Slots, AFewRunAFewWaitInOrderAndTheRestAreBusy) {
  Slots slots(2, 2);
  auto ctx = platform::Context::Background();
  std::optional<Slots::Place> a(slots.Enter(*ctx)), b(slots.Enter(*ctx));
  ASSERT_TRUE(a->Held());
  ASSERT_TRUE(b->Held());
  std::promise<void> first_in, second_in;
  std::thread first([&] {
    auto p = slots.Enter(*ctx);
    EXPECT_TRUE(p.Held());
    first_in.set_value();
    std::this_thread::sleep_for(100ms);
  });
  while (slots.Waiting() < 1) std::this_thread::sleep_for(1ms);
  std::thread second([&] {
    auto p = slots.Enter(*ctx);
    EXPECT_TRUE(p.Held());
    second_in.set_value();
  });
  while (slots.Waiting() < 2) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(slots.Enter(*ctx).outcome(), Slots::Outcome::Busy);
  EXPECT_EQ(slots.Running(), 2u);
  // One place free: the first that waited takes it, the second waits on.
  a.reset();
  ASSERT_EQ(first_in.get_future().wait_for(10s), std::future_status::ready);
  auto second_future = second_in.get_future();
  EXPECT_EQ(second_future.wait_for(50ms), std::future_status::timeout);
  b.reset();
  ASSERT_EQ(second_future.wait_for(10s), std::future_status::ready);
  first.join();
  second.join();
  EXPECT_EQ(slots.Running(), 0u);
  EXPECT_EQ(slots.Waiting(), 0u);
}

TEST(Slots, AWaitEndsWithItsContext) {
  Slots slots(1, 4);
  auto ctx = platform::Context::Background();
  auto held = slots.Enter(*ctx);
  ASSERT_TRUE(held.Held());
  // Its time limit.
  platform::Context limited;
  limited.SetDeadline(platform::Context::Clock::now() + 200ms);
  auto at = std::chrono::steady_clock::now();
  EXPECT_EQ(slots.Enter(limited).outcome(), Slots::Outcome::Ended);
  EXPECT_GE(std::chrono::steady_clock::now() - at, 200ms);
  // Its cancel.
  platform::Context cancelled;
  std::thread canceller([&] {
    while (slots.Waiting() < 1) std::this_thread::sleep_for(1ms);
    cancelled.Cancel();
  });
  EXPECT_EQ(slots.Enter(cancelled).outcome(), Slots::Outcome::Ended);
  canceller.join();
  EXPECT_EQ(slots.Waiting(), 0u);
  EXPECT_EQ(slots.Running(), 1u);
}

}  // namespace
