// A companion for tests and benchmarks outside this process: opens the engine, starts the server
// on 127.0.0.1, prints {"port":…,"pairingUrl":…} on one line, then a fresh pairing link for every
// line read from standard input, and stops on SIGTERM or at the end of standard input.
//
//   companion-fixture --data-dir DIR --port N [--file-secrets] [--folder DIR] [--no-advertise]

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/companion/companion.h"
#include "core/server/server.h"

namespace {

struct Args {
  std::string data_dir;
  std::uint16_t port = 0;
  bool file_secrets = false;
  std::optional<std::string> folder;
  bool advertise = true;
};

std::optional<Args> parse(int argc, char** argv) {
  Args args;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const bool has_value = i + 1 < argc;
    if (arg == "--data-dir" && has_value) {
      args.data_dir = argv[++i];
    } else if (arg == "--port" && has_value) {
      args.port = static_cast<std::uint16_t>(std::stoul(argv[++i]));
    } else if (arg == "--folder" && has_value) {
      args.folder = argv[++i];
    } else if (arg == "--file-secrets") {
      args.file_secrets = true;
    } else if (arg == "--no-advertise") {
      args.advertise = false;
    } else {
      return std::nullopt;
    }
  }
  if (args.data_dir.empty()) {
    return std::nullopt;
  }
  return args;
}

}  // namespace

int main(int argc, char** argv) {
  const auto args = parse(argc, argv);
  if (!args) {
    std::cerr << "usage: companion-fixture --data-dir DIR --port N [--file-secrets] [--folder DIR] "
                 "[--no-advertise]\n";
    return 2;
  }
  // Standard output carries the protocol; the log goes to standard error.
  std::FILE* out = ::fdopen(::dup(STDOUT_FILENO), "w");
  ::dup2(STDERR_FILENO, STDOUT_FILENO);

  // Every thread inherits the blocked signals; only sigwait below takes them.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  ruskel::companion::CompanionOptions options;
  options.data_dir = args->data_dir;
  options.identifier = "app.ruskel.fixture";
  options.version = "0.1.0";
  options.folder = args->folder;
  options.file_secrets = args->file_secrets;
  auto engine = ruskel::companion::Companion::open(std::move(options));
  if (!engine) {
    std::cerr << "could not open the companion: " << engine.error().text() << "\n";
    return 1;
  }
  auto runtime = std::make_unique<ruskel::server::Runtime>();
  ruskel::server::ServerOptions server_options;
  server_options.companion = *engine;
  server_options.port = args->port;
  server_options.ip = "127.0.0.1";
  server_options.advertise = args->advertise;
  server_options.loopback_address = true;
  auto handle = ruskel::server::start(*runtime, server_options);
  if (!handle) {
    std::cerr << "could not start the server: " << handle.error().text() << "\n";
    return 1;
  }
  const auto server = *handle;

  const nlohmann::ordered_json first = {{"port", server->port()},
                                        {"pairingUrl", server->pairing_offer(10000).url}};
  std::fprintf(out, "%s\n", first.dump().c_str());
  std::fflush(out);

  std::thread([server, out] {
    std::string line;
    while (std::getline(std::cin, line)) {
      std::fprintf(out, "%s\n", server->pairing_offer(10000).url.c_str());
      std::fflush(out);
    }
    ::kill(::getpid(), SIGTERM);  // end of input stops the fixture
  }).detach();

  int signal_number = 0;
  sigwait(&stop_signals, &signal_number);
  server->stop();
  return 0;
}
