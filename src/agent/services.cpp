#include "agent/services.h"

#include <memory>
#include <utility>

#include "networks/shared_settings.h"
#include "platform/bundle.h"
#include "platform/dispatch.h"
#include "platform/run_loop.h"
#include "platform/ui/ui.h"

namespace agent {

namespace {

// The workspace keeps the bindings of blocked identifiers in the agent's own folder.
platform::WorkspaceOptions workspaceOptions(const platform::Settings& settings, const platform::FileManager& files,
                                            const platform::Bundle& bundle) {
  auto options = platform::LinuxWorkspace::optionsFrom(settings);
  options.bindingsFile =
      files.homeDirectory() + "/Library/Application Support/" + bundle.bundleIdentifier() + "/application-bindings";
  return options;
}

}  // namespace

Services::Services(const platform::Bundle& bundle, platform::Settings settings)
    : bundle_(bundle),
      settings_(std::move(settings)),
      fileManager_(settings_),
      standardDefaults_(platform::UserDefaults::standard(fileManager_, bundle_)),
      session_(platform::URLSessionConfiguration::defaultConfiguration(settings_)),
      workspace_(workspaceOptions(settings_, fileManager_, bundle_)),
      contentBlocker_(fileManager_),
      contentFilter_(fileManager_, bundle_.bundleIdentifier()),
      windowList_(platform::WindowList::system()),
      log_(bundle_),
      mainThreadBudget_(kTickInterval, kMainThreadWaitWindow),
      sharedSuite_(networks::SharedSuite::appGroup(fileManager_)),
      childUser_(*standardDefaults_, sharedSuite_) {}

channel::SocketHandler& Services::channel() {
  std::call_once(channelMade_, [this] {
    channel::SocketHandlerOptions options;
    options.bundleIdentifier = bundle_.bundleIdentifier();
    options.wordListPath = channel::wordListPath(bundle_);
    options.sharedSuite = sharedSuite_;
    options.caFile = settings_.caFile;
    options.connectTo = settings_.connectTo;
    options.replyWaitLimit = settings_.replyWaitBudget;
    options.mainThreadBudget = &mainThreadBudget_;
    channel_ =
        std::make_unique<channel::SocketHandler>(channel::SocketHandlerServices{.session = session_,
                                                                                .contentBlocker = contentBlocker_,
                                                                                .fileManager = fileManager_,
                                                                                .workspace = workspace_,
                                                                                .ownDefaults = *standardDefaults_},
                                                 std::move(options));
  });
  return *channel_;
}

LocationSenderManager& Services::locationReporter() {
  std::call_once(reporterMade_, [this] {
    LocationSenderManager::Environment environment;
    environment.locationManager = platform::LocationManager::make(settings_);
    environment.networkManger =
        std::make_shared<networks::NetworkManager>(session_, sharedSuite_, settings_.replyWaitBudget);
    environment.childUser = &childUser_;
    environment.runLoop = &platform::RunLoop::main();
    environment.now = [] { return LocationSenderManager::Clock::now(); };
    environment.listenToLiveLocation = [this](LocationSenderManager::LiveLocationHandler handler) {
      channel().listenToLiveLocation(std::move(handler));
    };
    environment.mainThreadBudget = &mainThreadBudget_;
    reporter_ = std::make_unique<LocationSenderManager>(std::move(environment));
  });
  return *reporter_;
}

Platform Services::delegatePlatform() {
  return Platform{.workspace = workspace_,
                  .urlSession = session_,
                  .fileManager = fileManager_,
                  .runLoop = platform::RunLoop::main(),
                  .mainQueue = platform::DispatchQueue::main(),
                  .globalQueue = platform::DispatchQueue::global(),
                  .statusBar = platform::ui::StatusBar::system(),
                  .contentBlocker = contentBlocker_,
                  .contentFilter = contentFilter_,
                  .windowList = windowList_,
                  .childUser = childUser_,
                  .sharedSuite = sharedSuite_,
                  .settings = settings_,
                  .mainBundle = bundle_,
                  .mainThreadBudget = mainThreadBudget_,
                  .log = log_,
                  .locationReporter = {[this] { locationReporter().listenToLiveLocationSocket(); },
                                       [this] { locationReporter().startSendLocations(); }},
                  .connectChannel = [this] { channel().connectToWebsocket(); }};
}

}  // namespace agent
