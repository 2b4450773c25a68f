// The application blocker: the app-rule request and its reply, the blocked set, and
// the termination of blocked applications.
#include "agent/application_blocker.h"

#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstddef>
#include <ctime>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/describe.h"
#include "networks/print_line.h"
#include "networks/shared_settings.h"
#include "rules/app_blocker_rules.h"

namespace agent {

void handleAppRuleReply(Locked<std::set<std::string>>& blocked, platform::ReplyOrder& order,
                        platform::ReplyOrder::Number number, const std::optional<platform::Data>& data,
                        const std::shared_ptr<const platform::URLResponse>& response,
                        const std::optional<platform::Error>& error) {
  if (!data) {
    networks::printLine(std::string("ERRORRRRR: ") + " " + (error ? "Optional(" + error->description() + ")" : "nil"));
    return;
  }
  auto decoded = rules::decodeAppBlockerRules(*data);
  if (!decoded) {
    networks::printLine("errrrrrrrr®");
    return;
  }
  networks::printLine("responseModel: " + describe(*decoded));
  std::set<std::string> next;
  static const std::vector<rules::RuleApp> kNoRules;
  for (const auto& rule : decoded->rules ? *decoded->rules : kNoRules) {
    if (!rule.isBlackList() || !rule.applications) continue;
    for (const auto& application : *rule.applications) {
      networks::printLine("ddd: " + application.pk.value_or("nil"));
      // An entry without an identifier names no application.
      if (application.pk) next.insert(*application.pk);
    }
  }
  const auto* http = dynamic_cast<const platform::HTTPURLResponse*>(response.get());
  if (http == nullptr || !http->hasSuccessStatus()) {
    networks::printLine("Keeping the blocked applications: the app-rule reply has status " +
                        (http ? std::to_string(http->statusCode()) : std::string("none")));
    return;
  }
  // Swapped in under the lock, where the order is checked too, so that of two replies
  // the newer one is in force whichever lands last.
  const bool applied = blocked.modify([&](std::set<std::string>& set) {
    if (!order.accept(number)) return false;
    set.swap(next);
    return true;
  });
  if (!applied) networks::printLine("Keeping the blocked applications: a newer app-rule reply is in force");
}

ApplicationBlocker::ApplicationBlocker(platform::Workspace& workspace, networks::NetworkManager& requests, Clock now)
    : workspace_(workspace),
      requests_(requests),
      now_(std::move(now)),
      blocked_(std::make_shared<Locked<std::set<std::string>>>()),
      replyOrder_(std::make_shared<platform::ReplyOrder>()) {}

void ApplicationBlocker::requestRules() {
  storeWeekDay();

  const auto token = requests_.sharedSuite().childToken();
  if (!token) return;
  if (networks::ChildEndPoint::schoolChosen(requests_.sharedSuite())) networks::printLine("USE SCHOOL FOR APP RULES");

  // Only a rule set that arrived whole replaces the blocked set; the requests are
  // numbered, so a slow reply never brings an older rule set back.
  requests_.send(
      networks::ChildEndPoint::smartAppRules(), *token,
      [blocked = blocked_, order = replyOrder_, number = replyOrder_->next()](
          const std::optional<platform::Data>& data, const std::shared_ptr<const platform::URLResponse>& response,
          const std::optional<platform::Error>& error) {
        handleAppRuleReply(*blocked, *order, number, data, response, error);
      });

  blockByRule();
}

namespace {

// How many passes after its SIGTERM a process that is still alive gets SIGKILL.
constexpr std::uint64_t kPassesBeforeKill = 2;

}  // namespace

void ApplicationBlocker::forgetUnblocked(const std::set<std::string>& blocked) {
  std::erase_if(signalledNames_, [&](const auto& entry) { return !blocked.contains(entry.first); });
  std::erase_if(signalled_, [&](const auto& entry) {
    const auto& names = entry.second.ruleNames;
    return !names.empty() &&
           std::none_of(names.begin(), names.end(), [&](const auto& n) { return blocked.contains(n); });
  });
}

void ApplicationBlocker::blockByRule() {
  ++passes_;
  const bool nothingBlocked = blocked_->modify([&](const std::set<std::string>& set) {
    // An identifier that the latest rule set no longer blocks takes its pending SIGKILLs
    // and its relay history with it (all of them when nothing is blocked).
    forgetUnblocked(set);
    workspace_.bindIdentifiers(set);  // what the rules name stays named, whatever becomes of its entry
    return set.empty();
  });
  if (nothingBlocked) {
    followUp(true);
    return;
  }
  // One look at the running applications serves every identifier. An application
  // answers to each of its names.
  const auto running = workspace_.runningApplications();
  followUp(true);
  // The blocked names among theirs: each running name is looked up in the set, under
  // its lock and without copying the set (the running names are few, the set may be
  // large). Each match is the name and the application's place in the list.
  std::vector<std::pair<std::string_view, std::size_t>> matched;
  blocked_->modify([&](const std::set<std::string>& set) {
    std::string key;
    for (std::size_t i = 0; i < running.size(); ++i) {
      for (const auto& name : running[i]->names()) {
        key.assign(name);
        if (set.contains(key)) matched.emplace_back(name, i);
      }
    }
  });
  // In the set's order, and for each name its applications in the list's order; each
  // process once, with every blocked name it bears.
  std::stable_sort(matched.begin(), matched.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::vector<std::string_view>> namesOf(running.size());
  std::vector<std::size_t> order;
  for (const auto& [name, i] : matched) {
    if (namesOf[i].empty()) order.push_back(i);
    namesOf[i].push_back(name);
  }
  for (const std::size_t i : order) stop(running[i], namesOf[i], true);
  // A name that no running process bears any more starts afresh when it comes back.
  std::erase_if(signalledNames_, [&](const auto& entry) {
    return std::none_of(matched.begin(), matched.end(), [&](const auto& m) { return m.first == entry.first; });
  });
}

void ApplicationBlocker::blockOne(const std::string& bundleId) {
  const auto running = workspace_.runningApplications();
  followUp(false);
  const std::vector<std::string_view> names = {bundleId};
  for (const auto& application : running) {
    if (application->isNamed(bundleId)) stop(application, names, false);
  }
}

void ApplicationBlocker::stop(const std::shared_ptr<platform::RunningApplication>& application,
                              const std::vector<std::string_view>& names, bool byRule) {
  const pid_t pid = application->processIdentifier();
  // Sent SIGTERM already: the follow-up ends it.
  if (signalled_.contains(pid)) return;
  if (const auto refusal = application->signalRefusal()) {
    if (*refusal != platform::SignalRefusal::gone) {
      networks::printLine("Skipping blocked application that is never stopped (" +
                          std::string(platform::describe(*refusal)) + "): " + std::string(names.front()) + " (pid " +
                          std::to_string(pid) + ")");
    }
    return;
  }
  if (isRelayed(names)) {
    application->forceTerminate();
    // Counted as sent SIGTERM two passes ago: the follow-up sends SIGKILL again while
    // it is still there.
    if (!application->isTerminated())
      signalled_.insert_or_assign(pid, Signalled{application, passes_ - kPassesBeforeKill, {}});
  } else {
    terminate(application);
    for (const auto name : names) signalledNames_.try_emplace(std::string(name), passes_);
  }
  // The rule's names, so that the follow-up is forgotten once none of them is blocked.
  if (const auto it = signalled_.find(pid); byRule && it != signalled_.end()) {
    it->second.ruleNames.assign(names.begin(), names.end());
  }
}

bool ApplicationBlocker::isRelayed(const std::vector<std::string_view>& names) const {
  return std::any_of(names.begin(), names.end(), [&](std::string_view name) {
    const auto it = signalledNames_.find(name);
    return it != signalledNames_.end() && passes_ - it->second >= kPassesBeforeKill;
  });
}

void ApplicationBlocker::terminate(const std::shared_ptr<platform::RunningApplication>& application) {
  if (application->processIdentifier() == ::getpid()) return;  // never the agent itself
  if (application->signalRefusal()) return;
  application->terminate();
  // The kill follows at once; a process that is already gone is not signalled, so a
  // recycled process identifier is never hit.
  if (application->isTerminated()) return;
  workspace_.sendSignal(application->processIdentifier(), SIGTERM);
  signalled_.insert_or_assign(application->processIdentifier(), Signalled{application, passes_, {}});
}

void ApplicationBlocker::followUp(bool kill) {
  std::erase_if(signalled_, [&](auto& entry) {
    const auto& application = entry.second.application;
    const auto pass = entry.second.pass;
    if (application->isTerminated()) return true;
    // The snapshot signals only the process it was taken of, never a pid's next owner.
    if (kill && passes_ - pass >= kPassesBeforeKill) application->forceTerminate();
    return false;
  });
}

void ApplicationBlocker::storeWeekDay() {
  std::time_t now = std::chrono::system_clock::to_time_t(now_());
  std::tm local{};
  localtime_r(&now, &local);
  weekDay_ = local.tm_wday + 1;  // 1 Sunday ... 7 Saturday
}

}  // namespace agent
