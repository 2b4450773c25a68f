#pragma once
// The main thread's budget for waits. A periodic job (the agent's enforcement tick)
// begins a period each time it runs; every wait of the main thread in that period (for
// a reply, for a child process) ends no later than `window` into the period. So however
// many waits share a period, and however slow what they wait for, together they hold
// the main thread at most `window` of it, and the next period's job starts on time.
//
// The agent builds one budget and hands it to whatever waits on the main thread: the
// delegate, which begins its periods, and the jobs, the command channel and the
// location reporter, which ask bound() for their limits.
#include <atomic>
#include <chrono>

namespace platform {

class MainThreadBudget {
 public:
  using Clock = std::chrono::steady_clock;

  // A period begins at once.
  MainThreadBudget(Clock::duration period, Clock::duration window);

  // A new period begins now.
  void beginPeriod(Clock::time_point now = Clock::now());
  // How long a wait that starts now may last: until `window` into the current period,
  // zero once that has passed. A period that nothing began follows the last one a
  // period after it began (the job is late or stopped: waits are not starved for ever).
  std::chrono::milliseconds left(Clock::time_point now = Clock::now()) const;

  Clock::duration period() const { return period_; }
  Clock::duration window() const { return window_; }

  // `limit`, cut to what is left of the period when called on the main thread; as it
  // is on any other thread.
  std::chrono::milliseconds bound(std::chrono::milliseconds limit) const;

 private:
  const Clock::duration period_;
  const Clock::duration window_;
  std::atomic<Clock::rep> periodStart_;  // Clock ticks since its epoch
};

// `limit` bound by `budget` (MainThreadBudget::bound); as it is without a budget.
std::chrono::milliseconds boundBy(const MainThreadBudget* budget, std::chrono::milliseconds limit);

}  // namespace platform
