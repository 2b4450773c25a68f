#include "platform/main_thread_budget.h"

#include <algorithm>

#include "platform/dispatch.h"

namespace platform {

MainThreadBudget::MainThreadBudget(Clock::duration period, Clock::duration window)
    : period_(std::max(period, Clock::duration(1))),
      window_(std::clamp(window, Clock::duration::zero(), period_)),
      periodStart_(Clock::now().time_since_epoch().count()) {}

void MainThreadBudget::beginPeriod(Clock::time_point now) { periodStart_.store(now.time_since_epoch().count()); }

std::chrono::milliseconds MainThreadBudget::left(Clock::time_point now) const {
  auto start = Clock::time_point(Clock::duration(periodStart_.load()));
  if (now < start) return std::chrono::duration_cast<std::chrono::milliseconds>(window_);
  // Periods that nothing began follow each other one period apart.
  const auto late = now - start;
  if (late >= 2 * period_) start += (late / period_) * period_;
  const auto end = start + window_;
  if (now >= end) return std::chrono::milliseconds(0);
  return std::chrono::duration_cast<std::chrono::milliseconds>(end - now);
}

std::chrono::milliseconds MainThreadBudget::bound(std::chrono::milliseconds limit) const {
  if (!DispatchQueue::main().isCurrent()) return limit;
  return std::min(limit, left());
}

std::chrono::milliseconds boundBy(const MainThreadBudget* budget, std::chrono::milliseconds limit) {
  return budget != nullptr ? budget->bound(limit) : limit;
}

}  // namespace platform
