// trailvex-devserver: the entry point, its options and the request hygiene every route
// relies on.
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <thread>

#include "devserver.h"

namespace trailvex {

std::string usage() {
  return "Usage: trailvex-devserver [options]\n"
         "\n"
         "A companion server for local use: it listens on 127.0.0.1 only and answers the\n"
         "sign-in page, /auth/refresh, /auth/signout, /me, /catalog, /builds/, /upload and\n"
         "/sharing. The first line it prints is \"listening on http://127.0.0.1:PORT\".\n"
         "\n"
         "Options:\n"
         "  --port N                 port to listen on; 0 (the default) lets the system choose\n"
         "  --builds FOLDER          build-source folder served under /builds/\n"
         "  --catalog FILE           catalog answers: {\"packages\": [...]} for everybody, or\n"
         "                           {\"member\": {...}, \"guest\": {...}, \"anonymous\": {...}};\n"
         "                           without it the catalog is made from the app's registry\n"
         "  --db FILE                SQLite file for uploads (default: in memory)\n"
         "  --name NAME              the name that signs in (default \"Tester\")\n"
         "  --members-only PKG[,..]  packages whose builds need a member's token\n"
         "  --token-life SECONDS     how long a token lasts (default 604800)\n"
         "  --help                   show this text\n";
}

namespace {

std::int64_t number(const std::string& option, const std::string& text, std::int64_t low,
                    std::int64_t high) {
  bool digits = !text.empty() && text.size() <= 12;
  for (char c : text) digits = digits && c >= '0' && c <= '9';
  std::int64_t value = digits ? std::stoll(text) : -1;
  if (value < low || value > high) {
    throw UsageError(option + " needs a number from " + std::to_string(low) + " to " +
                     std::to_string(high));
  }
  return value;
}

}  // namespace

DevOptions parse_options(int argc, char** argv) {
  DevOptions options;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      options.help = true;
      continue;
    }
    static const std::set<std::string> WITH_VALUE = {
        "--port", "--builds", "--catalog", "--db", "--name", "--members-only", "--token-life"};
    if (!WITH_VALUE.count(arg)) throw UsageError("unknown option " + arg);
    if (i + 1 >= argc) throw UsageError(arg + " needs a value");
    std::string value = argv[++i];
    if (arg == "--port") {
      options.port = static_cast<int>(number(arg, value, 0, 65535));
    } else if (arg == "--builds") {
      options.builds = fs::path(value);
    } else if (arg == "--catalog") {
      options.catalog = fs::path(value);
    } else if (arg == "--db") {
      options.db = fs::path(value);
    } else if (arg == "--name") {
      if (value.empty()) throw UsageError("--name needs a name");
      options.name = value;
    } else if (arg == "--members-only") {
      std::size_t start = 0;
      while (start <= value.size()) {
        std::size_t end = value.find(',', start);
        if (end == std::string::npos) end = value.size();
        if (end > start) options.members_only.insert(value.substr(start, end - start));
        start = end + 1;
      }
    } else if (arg == "--token-life") {
      options.token_life = number(arg, value, 1, 10LL * 365 * 24 * 3600);
    }
  }
  if (options.builds && !fs::is_directory(*options.builds)) {
    throw UsageError("--builds: no folder " + options.builds->string());
  }
  if (options.catalog) {
    // Fails here rather than at the first request.
    try {
      catalog_for(options, Caller{});
    } catch (const std::exception& e) {
      throw UsageError("--catalog: " + std::string(e.what()));
    }
  }
  return options;
}

DevServer::DevServer(DevOptions o)
    : options(std::move(o)),
      tokens(options.token_life),
      store(options.db ? options.db->string() : std::string(":memory:")) {}

namespace {

// Runs before a request's body is read.
//  - cpp-httplib 0.11 slices every answer (errors too) to a request's Range; the builds
//    route handles ranges itself, so the parsed ranges are dropped.
//  - cpp-httplib would inflate a gzip body with no bound on its size; the header is set
//    aside so the upload route inflates it with a limit.
// The Request object is the server's own non-const local, so changing it here is sound.
httplib::Server::HandlerResponse hygiene(const httplib::Request& req, httplib::Response&) {
  auto& mutable_req = const_cast<httplib::Request&>(req);
  mutable_req.ranges.clear();
  auto encodings = mutable_req.headers.equal_range("Content-Encoding");
  std::vector<std::string> values;
  for (auto it = encodings.first; it != encodings.second; ++it) values.push_back(it->second);
  mutable_req.headers.erase("Content-Encoding");
  mutable_req.headers.erase(RAW_ENCODING);
  for (const auto& value : values) mutable_req.headers.emplace(RAW_ENCODING, value);
  return httplib::Server::HandlerResponse::Unhandled;
}

int run(DevServer& dev) {
  httplib::Server server;
  server.set_pre_routing_handler(hygiene);
  server.set_read_timeout(30, 0);
  server.set_write_timeout(30, 0);
  server.set_exception_handler(
      [](const httplib::Request&, httplib::Response& res, std::exception_ptr ep) {
        std::string what = "unknown failure";
        try {
          std::rethrow_exception(ep);
        } catch (const std::exception& e) {
          what = e.what();
        } catch (...) {
        }
        log_out("failure: " + what);
        send_json(res, 500, {{"error", "server_error"}});
      });
  server.set_logger([](const httplib::Request& req, const httplib::Response& res) {
    log_out(log_line(req, res));
  });
  add_signin_routes(server, dev);
  add_catalog_routes(server, dev);
  add_build_routes(server, dev);
  add_upload_routes(server, dev);

  int port = dev.options.port;
  if (port == 0) {
    port = server.bind_to_any_port("127.0.0.1");
    if (port < 0) port = 0;
  } else if (!server.bind_to_port("127.0.0.1", port)) {
    port = 0;
  }
  if (port == 0) {
    std::cerr << "trailvex-devserver: could not listen on 127.0.0.1:" << dev.options.port << "\n";
    return 1;
  }
  log_out("listening on http://127.0.0.1:" + std::to_string(port));
  log_out("builds: " + (dev.options.builds ? dev.options.builds->string() : "(none)") +
          "; uploads: " + (dev.options.db ? dev.options.db->string() : "(in memory)"));

  // SIGINT and SIGTERM stop the server cleanly from a thread of their own (a signal handler
  // may not call stop()). They are blocked before any worker thread starts, so they all
  // inherit the mask and only the waiter receives them.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  std::atomic<bool> ended{false};
  std::thread waiter([&server, &ended, stop_signals] {
    int signal = 0;
    sigwait(&stop_signals, &signal);
    // A signal that comes before the server runs would be lost by one stop(); repeat it.
    while (!ended) {
      server.stop();
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  });
  bool clean = server.listen_after_bind();
  ended = true;
  // Wakes the waiter if the server ended by itself.
  pthread_kill(waiter.native_handle(), SIGTERM);
  waiter.join();
  log_out("stopped");
  return clean ? 0 : 1;
}

}  // namespace

}  // namespace trailvex

int main(int argc, char** argv) {
  using namespace trailvex;
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  DevOptions options;
  try {
    options = parse_options(argc, argv);
  } catch (const UsageError& e) {
    std::cerr << "trailvex-devserver: " << e.what() << "\n\n" << usage();
    return 2;
  }
  if (options.help) {
    std::cout << usage();
    return 0;
  }
  try {
    DevServer dev(std::move(options));
    return run(dev);
  } catch (const std::exception& e) {
    std::cerr << "trailvex-devserver: " << e.what() << "\n";
    return 1;
  }
}
