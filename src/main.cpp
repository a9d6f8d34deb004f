// The query service: reads its configuration, starts serving on 0.0.0.0:8080 and then waits for
// the end of serving (which it only logs) or for SIGINT/SIGTERM (which ends the process with a
// fatal entry and status 1).
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>

#include <thread>

#include "app/server.h"
#include "constants/constants.h"
#include "platform/log/logger.h"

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
  raiseOpenFileLimit();

  // Every thread inherits this mask, so the termination signals reach only the watcher below
  // instead of ending the process with the default action from whichever thread they hit.
  sigset_t terminations;
  sigemptyset(&terminations);
  sigaddset(&terminations, SIGINT);
  sigaddset(&terminations, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &terminations, nullptr);

  platform::log::Debug("START!");

  app::ServerOptions options{
      .HTTPHostPort =
          constants::TestListenAddress.empty() ? "0.0.0.0:8080" : constants::TestListenAddress,
      .DruidClientUrl = constants::DruidClientUrl,
  };
  auto server = app::NewServer(options);
  if (!server)
    platform::log::Fatal("Failed to create server",
                         {platform::log::F("error", server.error().message)});
  if (auto started = (*server)->Start(); !started) {
    platform::log::Fatal("Could not start servers",
                         {platform::log::F("error", started.error().message)});
  }

  std::thread([terminations] {
    int signal = 0;
    sigwait(&terminations, &signal);
    platform::log::Fatal("Received OS Interrupt Signal ... ");
  }).detach();

  for (;;) {
    healthcheck::Status status = (*server)->HealthCheckStatus().Receive();
    platform::log::Info("Received HealthCheck status: ", {platform::log::F("status", status)});
  }
}
