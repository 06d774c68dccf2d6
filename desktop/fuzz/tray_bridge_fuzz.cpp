// Fuzzes the page's bridge calls as the app answers them (Tray::call): the method's name and
// a JSON list of arguments, both chosen by the page, which in a browser shares the machine with
// every other web page. Input: a byte choosing the method among those that act at once without
// the network or another process, then the arguments' JSON text (anything else reads as none).
// - a call answers, or is refused with BridgeRefused or the app's Error, nothing else;
// - "state" answers the document, or with a tag held its tag and the document unless the tag
//   is the same;
// - whatever the page sends, the app wants only packages its registry names and keeps no game
//   folder the page named (only one discovery found may be picked).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "auth.h"
#include "fuzz_folder.h"
#include "release_registry.h"
#include "settings.h"
#include "tray.h"

namespace {

using namespace trailvex;

const char* const METHODS[] = {"state",         "image",       "set_wanted",
                               "pick_game",     "update_now",  "check_now",
                               "cancel_signin", "skip_signin", "no_such_method"};

struct App {
  fuzz::Folder folder{"trailvex-bridge-fuzz"};
  std::shared_ptr<SharedSettings> settings;
  std::unique_ptr<Tray> tray;

  App() {
    // Every file the app keeps goes below this home.
    setenv("HOME", folder.path().c_str(), 1);
    Settings s;
    s.server = "https://companion.invalid";
    s.source = "https://companion.invalid/builds";
    s.path = folder.path() / "companion.json";
    settings = std::make_shared<SharedSettings>(s);
    TrayOptions options;
    options.settings = settings;
    options.account =
        std::make_shared<Account>(s.server, std::make_shared<MemoryStore>(), [] { return 1.7e9; });
    options.show = false;
    options.make_window = false;
    options.open_browser = [](const std::string&) {};
    tray = std::make_unique<Tray>(std::move(options));
  }
};

App& app() {
  static App made;
  return made;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  App& a = app();
  if (size == 0) return 0;
  const std::string method = METHODS[data[0] % std::size(METHODS)];
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  const auto parsed = parse_json(text);
  const ordered_json args = parsed ? *parsed : ordered_json::array();
  ordered_json answer;
  try {
    answer = a.tray->call(method, args);
  } catch (const BridgeRefused&) {
    if (method != "image" && method != "no_such_method") std::abort();
  } catch (const Error&) {
  }
  if (method == "state") {
    // Without arguments, the document itself; with the tag the page holds, the tag now and the
    // document only when the tag is another.
    if (!answer.is_object()) std::abort();
    if (args.is_array() && !args.empty()) {
      if (!answer.contains("tag") || !answer["tag"].is_string()) std::abort();
      if ((args[0] == answer["tag"]) == answer.contains("state")) std::abort();
    }
  }
  const Settings now = a.settings->get();
  for (const std::string& id : now.packages)
    if (!find_package(id)) std::abort();
  if (now.game) std::abort();
  return 0;
}
