#pragma once
// The agent's shared services, built once by main and never released: the platform's
// pieces, the file manager, the standard user defaults and the app-group suite in its
// home, the content blocker and the content filter writing through it, the log, the
// main thread's wait budget, the child state, the command channel and the location
// reporter. Each is built from the ones before it, and every part of the agent is
// handed only what it uses: the delegate its Platform bundle, the reporter its
// environment, the channel its services and options. These are the agent's one
// channel, one location reporter, one log and one budget; nothing else makes them.
//
// The channel and the reporter are built at their first use (at start-up, from the
// delegate), not here, so that what their making prints stays where it always was.
#include <memory>
#include <mutex>

#include "agent/app_delegate.h"
#include "agent/location_sender_manager.h"
#include "channel/socket_handler.h"
#include "networks/child_user_default_manager.h"
#include "networks/log.h"
#include "networks/shared_settings.h"
#include "platform/bundle.h"
#include "platform/content_blocker.h"
#include "platform/content_filter.h"
#include "platform/file_manager.h"
#include "platform/main_thread_budget.h"
#include "platform/settings.h"
#include "platform/url_session.h"
#include "platform/user_defaults.h"
#include "platform/window_list.h"
#include "platform/workspace/workspace.h"

namespace agent {

class Services {
 public:
  // Over the main bundle (the agent's identity and resources) and the settings main
  // read from the environment; the bundle must outlive the services.
  Services(const platform::Bundle& bundle, platform::Settings settings);
  Services(const Services&) = delete;
  Services& operator=(const Services&) = delete;

  // The delegate's bundle: the Linux implementations, the child state, and hooks that
  // drive this reporter and connect this channel.
  Platform delegatePlatform();

  networks::ChildUser& childUser() { return childUser_; }
  // The command channel, over the shared session, content-blocker manager and
  // workspace, and the settings' TLS choices.
  channel::SocketHandler& channel();
  // The location reporter, over the child state, the main run loop, a request runner on
  // the shared session and this channel's "live_location" command.
  LocationSenderManager& locationReporter();

 private:
  // The agent's identity and resources, handed to those that need its values.
  const platform::Bundle& bundle_;
  const platform::Settings settings_;
  // Over these settings; made first, and handed to everything below that keeps files,
  // so that they all find their files where it does.
  platform::FileManager fileManager_;
  // The standard domain, in the file manager's home.
  const std::shared_ptr<platform::UserDefaults> standardDefaults_;
  platform::URLSession session_;
  platform::LinuxWorkspace workspace_;
  platform::LinuxContentBlockerManager contentBlocker_;
  platform::PlistFilterManager contentFilter_;
  platform::WindowList& windowList_;
  const networks::Log log_;
  // Begun by each enforcement tick; every wait of the main thread draws on it.
  platform::MainThreadBudget mainThreadBudget_;
  // The app-group suite the companion application writes, over the file manager's home;
  // copies go to everything that reads it, each opening it anew at every read.
  const networks::SharedSuite sharedSuite_;
  networks::ChildUser childUser_;

  std::once_flag channelMade_;
  std::unique_ptr<channel::SocketHandler> channel_;
  std::once_flag reporterMade_;
  std::unique_ptr<LocationSenderManager> reporter_;
};

}  // namespace agent
