// The receiver's entry point: flags, the single-instance check, the configuration,
// then every activity of the process. Each long-lived thread starts here, through
// App::spawn; the relay event loop runs on this thread and never returns.

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/log.h"
#include "config/config.h"
#include "core/app.h"
#include "core/flags.h"
#include "core/instance.h"
#include "desktop/desktop.h"
#include "lan/reporter.h"
#include "lan/server.h"
#include "relay/diagnose.h"
#include "relay/route.h"
#include "ui/server.h"

int main(int argc, char** argv) {
  using namespace sv;

  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  const FlagParse parsed = ParseFlags(args);
  if (parsed.outcome == FlagParse::Outcome::kHelp) {
    std::fputs(Usage().c_str(), stderr);
    return 0;
  }
  if (parsed.outcome == FlagParse::Outcome::kError) {
    std::fprintf(stderr, "%s\n%s", parsed.error.c_str(), Usage().c_str());
    return 2;
  }
  const Flags& flags = parsed.flags;
  const int uiPort = static_cast<int>(flags.ui);

  // A peer closing a socket must end that exchange, not the process.
  std::signal(SIGPIPE, SIG_IGN);

  const Timings timings;
  auto desktop = NewPlatformDesktop(CurrentDesktopOptions(argc > 0 ? argv[0] : ""));

  if (alreadyRunning(uiPort, timings.instanceCheck)) {
    desktop->openBrowser(fmt::format("http://127.0.0.1:{}", uiPort));
    return 0;
  }

  const std::string path = configPath();
  auto loaded = LoadConfig(path);
  if (!loaded) {
    Log("config: {}", loaded.error().message());
    return 1;
  }
  Config cfg = std::move(loaded).value();
  if (!flags.relay.empty()) cfg.relay = flags.relay;
  if (!flags.savedir.empty()) cfg.saveDir = flags.savedir;
  ConfigStore store(path, cfg);
  (void)store.Save();

  RouteCache routes(RouteOptions{timings.routeProbe, {}});
  auto relay = NewRelay(cfg.relay, routes, timings.relayExchange);

  UI ui(uiPort);
  App app(store, routes, *desktop, ui, timings);
  app.setRelay(relay);
  // A receiver paired in an earlier run shows its ready view, not an endless pairing view.
  if (cfg.Paired()) ui.SetPaired(cfg.peer->deviceName);

  UIHooks hooks;
  hooks.diagnose = [&] { return diagnose(*app.config(), app.routes(), timings.diagProbe); };
  hooks.retry = [&] {
    app.renewRelay();
    if (!app.config()->Paired()) app.startPairingLoop();
  };
  hooks.quit = [&] {
    app.spawn([delay = timings.quitDelay] {
      std::this_thread::sleep_for(delay);
      std::_Exit(0);
    });
  };
  UIServer uiServer(ui, store, hooks);
  app.spawn([&] { uiServer.Serve(); });

  if (!cfg.Paired()) {
    desktop->openBrowser(ui.URL());
    app.startPairingLoop();
  }

  LANServer lan(LanDeps{store, app.claims(), ui, *desktop, timings}, kLanPort);
  app.spawn([&] { lan.Serve(); });
  app.spawn([&] { reportLAN(store, [&] { return app.relay(); }, app.waiter(), timings.lanReport); });

  app.Run(flags.once);
  return 0;
}
