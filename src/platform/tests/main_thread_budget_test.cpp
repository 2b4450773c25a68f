// The main thread's wait budget: what is left of a period, and the bound it puts on a
// wait of the main thread (the test's own thread) and on no other.
#include "platform/main_thread_budget.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace platform {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using Clock = MainThreadBudget::Clock;

TEST(MainThreadBudgetTest, WhatIsLeftRunsOutAtTheWindowAndComesBackWithEachPeriod) {
  MainThreadBudget budget(seconds(5), seconds(4));
  const auto start = Clock::now();
  budget.beginPeriod(start);
  struct Case {
    Clock::duration at;
    milliseconds left;
  };
  const Case cases[] = {
      {milliseconds(0), milliseconds(4000)},     {milliseconds(1500), milliseconds(2500)},
      {milliseconds(4000), milliseconds(0)},   // the window is spent
      {milliseconds(4900), milliseconds(0)},   // the rest of the period is the work's
      {milliseconds(5000), milliseconds(0)},   // a period nothing began yet: still the last one
      {milliseconds(10500), milliseconds(3500)},  // the job is late: the periods follow each other
      {milliseconds(-100), milliseconds(4000)},   // before the period: the whole window
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::chrono::duration_cast<milliseconds>(c.at).count());
    EXPECT_EQ(budget.left(start + c.at), c.left);
  }
  budget.beginPeriod(start + seconds(7));
  EXPECT_EQ(budget.left(start + seconds(8)), milliseconds(3000));
}

TEST(MainThreadBudgetTest, AWindowLongerThanThePeriodIsThePeriod) {
  const MainThreadBudget budget(seconds(5), seconds(9));
  EXPECT_EQ(budget.window(), seconds(5));
}

// Only the main thread's waits are cut; a wait on any other thread, or one that no
// budget was handed for, keeps its limit.
TEST(MainThreadBudgetTest, OnlyWaitsOfTheMainThreadAreBound) {
  MainThreadBudget budget(seconds(5), seconds(4));
  budget.beginPeriod(Clock::now() - seconds(4));  // spent
  EXPECT_EQ(budget.bound(milliseconds(3000)), milliseconds(0));
  EXPECT_EQ(boundBy(&budget, milliseconds(3000)), milliseconds(0));
  EXPECT_EQ(boundBy(nullptr, milliseconds(3000)), milliseconds(3000));

  budget.beginPeriod();
  EXPECT_EQ(budget.bound(milliseconds(200)), milliseconds(200));  // less than what is left
  EXPECT_LE(budget.bound(seconds(60)), milliseconds(4000));

  budget.beginPeriod(Clock::now() - seconds(4));
  milliseconds elsewhere{};
  std::thread([&] { elsewhere = boundBy(&budget, milliseconds(3000)); }).join();
  EXPECT_EQ(elsewhere, milliseconds(3000));
}

}  // namespace
}  // namespace platform
