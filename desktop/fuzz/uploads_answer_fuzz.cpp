// Fuzzes what the uploader does with the companion server's answers to its uploads (the
// status and the JSON body, read as Uploader::_send reads them), through one whole look at a
// game client whose two account files hold rows 1 to 5 each, and whose one character holds two
// feedback items. Input: the answers one after the other, each a status byte and its body up
// to a NUL byte; when they run out, every call is answered 500.
// - a look ends with the uploader's Error or a count of at most the rows it sent, nothing else;
// - no row leaves the saved file unless the server acknowledged it (its id at or below an
//   `upto` answered), and the state never claims the server holds more rows or feedback items
//   than were sent;
// - the rest of the saved file is kept.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_folder.h"
#include "savedvars.h"
#include "settings.h"
#include "uploads.h"

namespace {

const fuzz::Folder& folder() {
  static const fuzz::Folder made("trailvex-uploads-fuzz");
  return made;
}

const int STATUSES[] = {200, 200, 200, 204, 400, 401, 403, 413, 429, 500, 503, 0};

std::string rows_text() {
  std::string s = "TrailvexRecords = {\n\t[\"chars\"] = {\n\t\t\"Aerin\", -- [1]\n\t},\n";
  s += "\t[\"rows\"] = {\n";
  for (int id = 1; id <= 5; ++id)
    s += "\t\t{\n\t\t\t[\"id\"] = " + std::to_string(id) +
         ",\n\t\t\t[\"zone\"] = \"Elwynn\",\n\t\t}, -- [" + std::to_string(id) + "]\n";
  return s + "\t},\n}\nOther = { 1, 2 } -- kept\n";
}

// The ids of the rows in the account file, in order.
std::vector<std::int64_t> ids_in(const trailvex::fs::path& file) {
  using namespace trailvex::savedvars;
  const Saved saved = read_saved_file(trailvex::read_file(file));
  std::vector<std::int64_t> ids;
  const Value* rows = saved.values.at(trailvex::uploads::RECORDS).as_map().find("rows");
  if (rows && rows->is_list())
    for (const auto& row : rows->as_list()) ids.push_back(row.as_map().find("id")->as_int());
  if (!saved.values.count("Other")) std::abort();
  return ids;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace trailvex;
  // Backups of the saved file go below the home folder.
  static const bool home = setenv("HOME", folder().path().c_str(), 1) == 0;
  (void)home;
  std::vector<Uploader::Answer> answers;
  std::string_view input(reinterpret_cast<const char*>(data), size);
  while (!input.empty() && answers.size() < 16) {
    Uploader::Answer answer;
    answer.status = STATUSES[static_cast<unsigned char>(input[0]) % std::size(STATUSES)];
    input.remove_prefix(1);
    const auto end = input.find('\0');
    if (auto parsed = parse_json(input.substr(0, end)); parsed && parsed->is_object())
      answer.body = std::move(*parsed);
    input = end == std::string_view::npos ? std::string_view() : input.substr(end + 1);
    answers.push_back(std::move(answer));
  }

  const fs::path root = folder().path() / "look";
  fs::remove_all(root);
  const fs::path game = root / "game";
  std::vector<fs::path> account_files;
  for (const char* account : {"ACC", "ACC2"}) {
    const std::string relative =
        std::string("WTF/Account/") + account + "/SavedVariables/" + ADDON_FILE;
    fs::create_directories((game / relative).parent_path());
    account_files.push_back(folder().file("look/game/" + relative, rows_text()));
  }
  // A character of the first account, with two feedback items of one epoch.
  const std::string character = "WTF/Account/ACC/Realm/Aerin/SavedVariables/" + ADDON_FILE;
  fs::create_directories((game / character).parent_path());
  folder().file("look/game/" + character,
                "TolvaneCoachNextDB = {\n\t[\"feedback\"] = {\n\t\t[\"epoch\"] = \"e1\",\n"
                "\t\t[\"items\"] = {\n\t\t\t{ [\"id\"] = 1, [\"text\"] = \"too hard\" },\n"
                "\t\t\t{ [\"id\"] = 2, [\"text\"] = \"fine\" },\n\t\t},\n\t},\n}\n");

  Settings settings;
  settings.server = "https://companion.invalid";
  settings.path = root / "companion.json";
  SharedSettings shared(settings);
  std::size_t next = 0;
  std::int64_t acknowledged = 0;  // the highest `upto` answered to an upload
  Uploader::Send send = [&](const std::string& path, const std::string&,
                            const std::optional<std::string>&, bool) {
    Uploader::Answer answer = next < answers.size() ? answers[next++] : Uploader::Answer{500, {}};
    if (path == "/upload" && answer.status == 200)
      if (auto it = answer.body.find("upto"); it != answer.body.end() && it->is_number_integer())
        acknowledged = std::max(acknowledged, it->get<std::int64_t>());
    return answer;
  };
  Uploader uploader(
      shared, nullptr, [] { return false; }, root / "uploads.json", send, [] { return 1.7e9; });
  try {
    // What the server stored of the ten rows sent: no more, and no fewer than none.
    const std::int64_t stored = uploader.look(game);
    if (stored < 0 || stored > 10) std::abort();
  } catch (const Error&) {
    // The uploader's own refusal: the rows stay for a later look.
  }
  for (const fs::path& file : account_files) {
    const std::vector<std::int64_t> left = ids_in(file);
    for (std::int64_t id = 1; id <= 5; ++id) {
      const bool kept = std::find(left.begin(), left.end(), id) != left.end();
      if (!kept && id > acknowledged) std::abort();  // a row the server never acknowledged
    }
  }
  // The state never claims the server holds more than was ever sent.
  for (const auto& [path, entry] : uploader.state()->files)
    if (entry.file.upto > 5 || (entry.file.feedback && entry.file.feedback->upto > 2)) std::abort();
  return 0;
}
