// orv-local: runs the local orv service until SIGTERM or SIGINT.
#include <pthread.h>

#include <CLI/CLI.hpp>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "base/log.h"
#include "tools/orv_local/service.h"

namespace {

// An unset variable and one set to nothing both come back as the empty string, so the caller
// cannot tell them apart. The null test is needed because a std::string must not be built from a
// null pointer.
std::string FromEnvironment(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"The local orv service: the REST API the orv provider talks to."};
  std::string listen = "127.0.0.1:0";
  std::string admin_listen = "127.0.0.1:0";
  orv::local::ServiceOptions options;
  double phase_seconds = 0;
  app.add_option("--listen", listen, "API address as host:port (port 0 picks a free one)");
  app.add_option("--admin-listen", admin_listen, "admin address on the loopback, host:port");
  app.add_option("--db", options.db_path, "database file (default: a temporary one)");
  app.add_option("--token", options.token, "the client's API token (default: $ORV_TOKEN)");
  app.add_option("--client-id", options.client_id, "the client id (default: $ORV_CLIENT_ID)");
  app.add_option("--phase-seconds", phase_seconds, "length of each phase of cluster work")
      ->check(CLI::Range(0.0, 86400.0));
  app.add_flag("--tls", options.tls, "serve HTTPS with a self-signed certificate");
  app.add_option("--tls-cert", options.tls_cert_path, "serve this PEM certificate (with --tls)");
  app.add_option("--tls-key", options.tls_key_path, "the PEM key of --tls-cert");
  app.add_option("--tls-name", options.tls_names,
                 "a further DNS name that the self-signed certificate covers (repeatable)");
  app.set_version_flag("--version", std::string("orv-local ") + ORV_VERSION);
  app.add_flag("--allow-remote", options.allow_remote, "permit a non-loopback --listen address");
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // --help and --version also arrive here as parse errors; exit() prints the right text for each
    // case and gives the matching process status.
    return app.exit(e);
  }
  // The command line wins and the environment only fills what is still empty, so --token "" falls
  // back to the variable as well. Service::Start refuses a value that is empty after this.
  if (options.token.empty()) options.token = FromEnvironment("ORV_TOKEN");
  if (options.client_id.empty()) options.client_id = FromEnvironment("ORV_CLIENT_ID");
  // 1.5 seconds become 1500000; anything below a microsecond is dropped. The option's range check
  // keeps the largest product at 86400000000, well inside 64 bits.
  options.phase_us = static_cast<std::int64_t>(phase_seconds * 1e6);
  if (!options.tls_cert_path.empty()) options.tls = true;

  auto api_address = orv::local::ParseListenAddress(listen);
  auto admin_address = orv::local::ParseListenAddress(admin_listen);
  if (!api_address || !admin_address) {
    std::cerr << "orv-local: "
              << (!api_address ? api_address.error() : admin_address.error()).message() << "\n";
    return 2;
  }
  std::tie(options.host, options.port) = *api_address;
  std::tie(options.admin_host, options.admin_port) = *admin_address;

  // Signals are taken by sigwait below, never by the service's threads.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  // This must come before Service::Start, because a new thread inherits the signal mask of the
  // thread that creates it, and sigwait needs the signals blocked.
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  auto service = orv::local::Service::Start(std::move(options));
  if (!service) {
    std::cerr << "orv-local: " << service.error().message() << "\n";
    return 1;
  }
  std::printf("listening on %s\nadmin on %s\n", (*service)->base_url().c_str(),
              (*service)->admin_url().c_str());
  // Output to a pipe is buffered in full, so without the flush a parent process would not see the
  // chosen ports while main waits in sigwait.
  std::fflush(stdout);
  if (!(*service)->cert_path().empty()) {
    orv::log::Printv("TLS certificate written to ", (*service)->cert_path(),
                     " (trust it with SSL_CERT_FILE)");
  }
  orv::log::Printv("database ", (*service)->db_path());

  int received = 0;
  sigwait(&stop_signals, &received);
  orv::log::Printv("stopping on signal ", std::to_string(received));
  (*service)->Stop();
  // Leaving main destroys the service, whose destructor calls Stop once more and removes a
  // temporary database directory.
  return 0;
}
