#pragma once
// The one place where the agent's own code writes to the unified log. Every entry has
// the agent's bundle identifier as subsystem, the category "ContentBlockerQRV" and the
// text "QRVNSFilterLog: " followed by the message (the message is data, never a format).
// The agent's services build one over the main bundle and hand it to the delegate,
// whose content-filter callbacks write through it.
#include <string>
#include <string_view>

#include "platform/bundle.h"

namespace networks {

// A subclass may override dateFormatter() and write(); callers reach it through a
// Log reference. Holds only its bundle, and may be written from any thread.
class Log {
 public:
  static constexpr std::string_view kCategory = "ContentBlockerQRV";
  static constexpr std::string_view kPrefix = "QRVNSFilterLog: ";

  // Over `bundle`, whose identifier is read at every entry; it must outlive the log.
  explicit Log(const platform::Bundle& bundle) : bundle_(bundle) {}
  virtual ~Log() = default;
  Log(const Log&) = delete;
  Log& operator=(const Log&) = delete;

  // Date and time, both in the medium style ("Dec 10, 2026 at 9:41:00 AM"), for the
  // current time. Nothing in the agent reads it.
  virtual std::string dateFormatter() const;
  virtual void write(std::string_view message) const;

 private:
  const platform::Bundle& bundle_;
};

}  // namespace networks
