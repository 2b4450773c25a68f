// Connects the command channel the way the agent does (main queue, process exit) and
// serves commands until one of them ends the process.
//
//   channel_command_helper <socket URL> <CA file>
//
// HOME (user defaults, the stored token) comes from the environment.
#include <cstdio>
#include <string>

#include "channel/socket_handler.h"
#include "networks/shared_settings.h"
#include "platform/bundle.h"
#include "platform/content_blocker.h"
#include "platform/file_manager.h"
#include "platform/run_loop.h"
#include "platform/settings.h"
#include "platform/url_session.h"
#include "platform/user_defaults.h"
#include "platform/workspace/workspace.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s <socket URL> <CA file>\n", argv[0]);
    return 2;
  }
  // As main does: one file manager over the environment's settings, the user defaults
  // in its home, and the session, content blocker and workspace over the same
  // settings. All of them live until the process ends.
  const auto settings = platform::Settings::fromEnvironment(platform::Bundle::main());
  auto* files = new platform::FileManager(settings);
  const auto& bundle = platform::Bundle::main();
  auto standard = platform::UserDefaults::standard(*files, bundle);
  auto* session = new platform::URLSession(platform::URLSessionConfiguration::defaultConfiguration(settings));
  auto* contentBlocker = new platform::LinuxContentBlockerManager(*files);
  auto* workspace = new platform::LinuxWorkspace(platform::LinuxWorkspace::optionsFrom(settings));

  channel::SocketHandlerOptions options;
  options.socketURL = argv[1];
  options.caFile = argv[2];
  options.bundleIdentifier = bundle.bundleIdentifier();
  options.wordListPath = channel::wordListPath(bundle);
  options.sharedSuite = networks::SharedSuite::appGroup(*files);
  auto* handler = new channel::SocketHandler({.session = *session,
                                              .contentBlocker = *contentBlocker,
                                              .fileManager = *files,
                                              .workspace = *workspace,
                                              .ownDefaults = *standard},
                                             std::move(options));
  handler->connectToWebsocket();
  platform::RunLoop::main().run();
  return 1;  // the loop is never stopped: reaching this is a failure
}
