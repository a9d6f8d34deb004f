// The query service: reads its configuration, starts serving on 0.0.0.0:8080 and then waits for
// the end of serving (which it only logs) or for SIGINT/SIGTERM (which ends the process with a
// fatal entry and status 1, at once or after a drain of ShutdownGracePeriod seconds at most).
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "config/settings.h"
#include "platform/event_loop.h"
#include "platform/heap_trim.h"
#include "platform/log/logger.h"
#include "server/server.h"

namespace {

// Every connection, idle keep-alive ones included, holds a descriptor. The soft limit that many
// systems start a process with (1024) would stop the service accepting at about a thousand
// callers although the hard limit allows far more.
void raiseOpenFileLimit() {
  rlimit files{};
  if (getrlimit(RLIMIT_NOFILE, &files) != 0 || files.rlim_cur >= files.rlim_max) return;
  files.rlim_cur = files.rlim_max;
  setrlimit(RLIMIT_NOFILE, &files);
}

}  // namespace

int main() {
  // Every thread inherits this mask, so the termination signals reach only the watcher below
  // instead of ending the process with the default action from whichever thread they hit. First of
  // all: an error line about a setting starts the logger's own thread.
  sigset_t terminations;
  sigemptyset(&terminations);
  sigaddset(&terminations, SIGINT);
  sigaddset(&terminations, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &terminations, nullptr);

  raiseOpenFileLimit();
  platform::ConfigureHeap(platform::EventLoop::DefaultThreads());
  // Every setting is read here, once, after the open-file limit that MaxConnections' default
  // follows. The log's own settings take effect before anything is logged, so that every entry
  // has one form (the error line of an unreadable LogFormat is a console line, as all after it
  // are); then the values that did not read are named, before any request.
  const config::Reading reading = config::Read();
  const config::Settings& settings = reading.settings;
  if (settings.log.format == "json") platform::log::SetFormat(platform::log::Format::Json);
  platform::log::SetMaxEntryBytes(static_cast<size_t>(settings.log.maxEntryBytes));
  config::Report(reading.unreadable);

  platform::log::Debug("START!");
  // How long a termination signal leaves the requests in flight; 0 ends the process at once.
  const std::chrono::nanoseconds grace = settings.shutdownGracePeriod;

  server::Server service(settings);
  if (auto started = service.Start(); !started) {
    platform::log::Fatal("Could not start servers",
                         {platform::log::F("error", started.error().message)});
  }

  std::thread([terminations, grace, &app = service] {
    int signal = 0;
    sigwait(&terminations, &signal);
    if (grace > std::chrono::nanoseconds::zero()) {
      const auto deadline = std::chrono::steady_clock::now() + grace;
      platform::log::Info(
          "Draining before the end",
          {platform::log::F("gracePeriod", platform::log::DurationText(grace.count()))});
      std::thread([&app, deadline] {
        const size_t inFlight = app.Drain(deadline);
        platform::log::Info("Drain ended", {platform::log::F("inFlight", inFlight)});
        platform::log::Fatal("Received OS Interrupt Signal ... ");
      }).detach();
      // Whoever signals again will not wait for the drain.
      sigwait(&terminations, &signal);
    }
    platform::log::Fatal("Received OS Interrupt Signal ... ");
  }).detach();

  // Serving ends only with a listener failure; the signal thread ends the process.
  service.AwaitServingEnded();
  platform::log::Info("Received HealthCheck status: ", {platform::log::F("status", 0)});
  for (;;) pause();
}
