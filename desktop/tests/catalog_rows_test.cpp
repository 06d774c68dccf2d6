// The catalog's rows, reasons and member flag, from the built-in answer and from cached
// answers (the cache is how an answer arrives without a server).
#include <gtest/gtest.h>

#include "catalog.h"
#include "kit/temp_dir.h"

namespace trailvex {

// A row as a failed check prints it: its fields by name.
void PrintTo(const CatalogUnlock& unlock, std::ostream* out) {
  *out << "{kind: " << ::testing::PrintToString(unlock.kind)
       << ", text: " << ::testing::PrintToString(unlock.text) << ", more: " << unlock.more << "}";
}

// Defined in trailvex and not in the unnamed namespace below, because googletest finds PrintTo
// through the namespace of the printed type. The optional fields go through PrintToString, which
// can also show an absent value.
void PrintTo(const CatalogEntry& row, std::ostream* out) {
  *out << "{id: " << row.id << ", name: " << row.name << ", game: " << row.game
       << ", about: " << row.about << ", needs: " << ::testing::PrintToString(row.needs)
       << ", status: " << row.status << ", unlock: " << ::testing::PrintToString(row.unlock)
       << ", edition: " << ::testing::PrintToString(row.edition)
       << ", edition_name: " << ::testing::PrintToString(row.edition_name)
       << ", upgrade: " << row.upgrade << ", testing: " << row.testing << "}";
}

namespace {

using testing::TempDir;
using testing::write_text;

// A catalog whose data is `answer`, read back from its cache file.
Catalog from_answer(const TempDir& dir, const std::string& answer) {
  write_text(dir / "catalog.json", answer);
  // Returned as a temporary, so the catalog is built directly in the caller's variable and is
  // never copied or moved. The file is written first, so that it is there for the catalog to read.
  return Catalog(dir / "catalog.json");
}

// A row of the fields given; the others are empty: no needs, edition or upgrade, not testing.
CatalogEntry plain_row(std::string id, std::string name, std::string game, std::string about,
                       std::string status, std::optional<CatalogUnlock> unlock = std::nullopt) {
  CatalogEntry row;
  row.id = std::move(id);
  row.name = std::move(name);
  row.game = std::move(game);
  row.about = std::move(about);
  row.status = std::move(status);
  row.unlock = std::move(unlock);
  return row;
}

// Keeps order and duplicates, so one comparison checks which rows were dropped and how the others
// are sorted.
std::vector<std::string> ids(const std::vector<CatalogEntry>& rows) {
  std::vector<std::string> out;
  for (const auto& row : rows) out.push_back(row.id);
  return out;
}

TEST(CatalogRows, FirstStartWithoutCacheOrServerShowsTheRegistry) {
  Catalog catalog(std::nullopt);
  const std::vector<CatalogEntry> expected = {
      plain_row("tolvane-coach", "Trailvex", "WoW Tolvane",
                "The leveling guide: quests in route order, with the arrow and map trail.",
                "installable"),
      plain_row("annalore", "Annalore", "WoW Tolvane",
                "Being rebuilt. It appears here when it's ready.", "locked",
                CatalogUnlock{.kind = "coming",
                              .text = "Being rebuilt. It appears here when it's ready."})};
  EXPECT_EQ(catalog.entries(), expected);
  EXPECT_TRUE(catalog.installable("tolvane-coach"));
  EXPECT_FALSE(catalog.installable("annalore"));
  EXPECT_EQ(catalog.locked_reason("annalore"), "Being rebuilt. It appears here when it's ready.");
  // nullopt is the answer for a package that can be installed: there is no reason to give.
  EXPECT_EQ(catalog.locked_reason("tolvane-coach"), std::nullopt);
  EXPECT_EQ(catalog.member(), std::nullopt);
  auto built = Catalog::built_in();
  EXPECT_TRUE(built["channel"].is_null());
  EXPECT_TRUE(built["account"].is_null());
  EXPECT_EQ(built["packages"][0]["order"], 0);
  EXPECT_EQ(built["packages"][1]["order"], 100);
}

TEST(CatalogRows, OrderIsStableAndAbsentCountsAsZero) {
  TempDir dir;
  auto catalog = from_answer(dir, R"({"packages": [
      {"id": "five-a", "order": 5, "status": "locked"},
      {"id": "none", "status": "locked"},
      {"id": "five-b", "order": 5, "status": "locked"},
      {"id": "minus", "order": -1.5},
      {"id": "text-order", "order": "1"}]})");
  // By order the rows count as 5, 0, 5, -1.5 and 0, since an absent order and the text "1" both
  // give 0. Sorted, that is minus, then none and text-order, then five-a and five-b, with ties
  // left as the answer had them.
  EXPECT_EQ(ids(catalog.entries()),
            (std::vector<std::string>{"minus", "none", "text-order", "five-a", "five-b"}));
}

TEST(CatalogRows, TheAppsOwnRulesApplyToTheServersItems) {
  TempDir dir;
  auto catalog = from_answer(dir, R"({"account": {"member": true}, "channel": "beta",
    "packages": [
      {"id": "companion", "status": "installable"},
      {"id": "companion-mac", "status": "installable"},
      "not an object", {"name": "no id"}, {"id": 7},
      {"id": "tolvane-coach", "name": "Other Name", "game": "Other Game", "status": "installable",
       "edition": "members", "upgrade": {"kind": "x"}, "testing": true},
      {"id": "annalore", "status": "installable", "about": "Soon."},
      {"id": "brand-new", "name": "Brand New", "game": "Classic", "about": "New.",
       "needs": ["tolvane-coach"], "status": "locked",
       "unlock": {"kind": "guild", "text": "Join Velkarn.", "url": "https://x"}},
      {"id": "mystery"}]})");
  auto rows = catalog.entries();
  // Nine items give four rows: the two companion ids, the bare string, the item without an id and
  // the one with a number for an id are dropped. The rest have no order, so they stay as listed.
  // ASSERT, because the rows are indexed below.
  ASSERT_EQ(ids(rows),
            (std::vector<std::string>{"tolvane-coach", "annalore", "brand-new", "mystery"}));

  // The registry's name and game win; about and needs as the rules say.
  EXPECT_EQ(rows[0].name, "Trailvex");
  EXPECT_EQ(rows[0].game, "WoW Tolvane");
  // The item has no about, and the registry does not fill it in as it does the name and game; the
  // guide text of the built-in answer does not appear here.
  EXPECT_EQ(rows[0].about, "");
  EXPECT_EQ(rows[0].needs, std::vector<std::string>{});
  EXPECT_EQ(rows[0].edition, "members");
  EXPECT_EQ(rows[0].edition_name, std::nullopt);
  EXPECT_EQ(rows[0].upgrade, ordered_json({{"kind", "x"}}));
  EXPECT_EQ(rows[0].testing, true);

  // Installable on the server but not in this app's registry: locked, "update".
  EXPECT_EQ(rows[1].status, "locked");
  // The item carried no unlock, so this one is made by the app. Its more is an empty object, which
  // is not equal to a null value.
  EXPECT_EQ(rows[1].unlock, (CatalogUnlock{.kind = "update",
                                           .text = "Update Trailvex to install this.",
                                           .more = ordered_json::object()}));
  // Only the status and the unlock are overruled; the server's about text stays.
  EXPECT_EQ(rows[1].about, "Soon.");
  EXPECT_EQ(catalog.locked_reason("annalore"), "Update Trailvex to install this.");

  // Unknown to the registry: the item's own name and game; its unlock is passed on whole.
  EXPECT_EQ(rows[2].name, "Brand New");
  EXPECT_EQ(rows[2].game, "Classic");
  EXPECT_EQ(rows[2].needs, std::vector<std::string>{"tolvane-coach"});
  // ASSERT, because the optional is dereferenced next.
  ASSERT_TRUE(rows[2].unlock);
  EXPECT_EQ(rows[2].unlock->kind, "guild");
  // kind and text have moved into their own fields, so url is what remains in more.
  EXPECT_EQ(rows[2].unlock->more, ordered_json({{"url", "https://x"}}));
  EXPECT_EQ(catalog.locked_reason("brand-new"), "Join Velkarn.");

  // Bare item: name is the id, game "Other", locked, the default reason.
  EXPECT_EQ(rows[3].name, "mystery");
  EXPECT_EQ(rows[3].game, "Other");
  EXPECT_EQ(rows[3].status, "locked");
  // The default reason is not stored in the row: unlock stays absent and locked_reason supplies
  // the text when asked.
  EXPECT_EQ(rows[3].unlock, std::nullopt);
  EXPECT_EQ(rows[3].testing, false);
  EXPECT_EQ(catalog.locked_reason("mystery"), "Not available to this account.");

  EXPECT_TRUE(catalog.installable("tolvane-coach"));
  // The answer calls it installable, but its row was dropped, and an id without a row is not
  // installable.
  EXPECT_FALSE(catalog.installable("companion"));
  EXPECT_EQ(catalog.member(), true);
}

TEST(CatalogRows, FieldsOfTheWrongKindAreCheckedWhereTheAnswerIsRead) {
  TempDir dir;
  auto catalog = from_answer(dir, R"({"packages": [
      {"id": "odd", "name": 5, "game": ["x"], "about": {}, "needs": ["tolvane-coach", 7, null],
       "status": true, "unlock": "Join us.", "edition": 3, "edition_name": false,
       "upgrade": [1, "two"], "testing": "yes"},
      {"id": "plain", "needs": [], "edition": "", "edition_name": "Guild cut",
       "unlock": {"kind": "guild", "text": "Ask.", "extra": [1]}, "upgrade": null},
      {"id": "tolvane-coach", "needs": [1, 2], "status": "installable"}]})");
  auto rows = catalog.entries();
  ASSERT_EQ(ids(rows), (std::vector<std::string>{"odd", "plain", "tolvane-coach"}));

  // Not text, not a list of texts, not an object: the field counts as absent.
  EXPECT_EQ(rows[0].name, "odd");
  EXPECT_EQ(rows[0].game, "Other");
  EXPECT_EQ(rows[0].about, "");
  // The list is filtered item by item: 7 and null are dropped, and the one text stays.
  EXPECT_EQ(rows[0].needs, std::vector<std::string>{"tolvane-coach"});
  // A status that is not text counts as absent, and an absent status means locked.
  EXPECT_EQ(rows[0].status, "locked");
  // A bare text is not taken as the reason: without an object there is no unlock, so locked_reason
  // gives its default and not "Join us."
  EXPECT_EQ(rows[0].unlock, std::nullopt);
  EXPECT_EQ(rows[0].edition, std::nullopt);
  EXPECT_EQ(rows[0].edition_name, std::nullopt);
  EXPECT_EQ(rows[0].upgrade, ordered_json::parse(R"([1, "two"])"));  // any value goes through
  // Only a JSON boolean can turn this on; the text "yes" leaves it false.
  EXPECT_FALSE(rows[0].testing);
  EXPECT_EQ(catalog.locked_reason("odd"), "Not available to this account.");

  // An empty text stays text; an object is kept whole.
  EXPECT_EQ(rows[1].edition, "");
  EXPECT_EQ(rows[1].edition_name, "Guild cut");
  EXPECT_EQ(rows[1].unlock, (CatalogUnlock{.kind = "guild",
                                           .text = "Ask.",
                                           .more = ordered_json::parse(R"({"extra": [1]})")}));
  // An upgrade given as null reads the same as one left out.
  EXPECT_TRUE(rows[1].upgrade.is_null());

  // A needs list with no text in it gives way to the registry's.
  EXPECT_EQ(rows[2].needs, std::vector<std::string>{});
  EXPECT_TRUE(rows[2].installable());
  // Comparing the whole row also checks the fields not named above: unlock, edition, edition_name,
  // upgrade and testing must all be at their defaults.
  EXPECT_EQ(rows[2], plain_row("tolvane-coach", "Trailvex", "WoW Tolvane", "", "installable"));
}

// The two members the app reads are typed only when they are text; every other member, and
// one of those two that is not text, stays with the row as the answer gave it.
TEST(CatalogRows, AnUnlockKeepsWhatTheAppDoesNotRead) {
  TempDir dir;
  auto catalog = from_answer(dir, R"({"packages": [
      {"id": "odd-text", "status": "locked",
       "unlock": {"url": "https://y", "text": 5, "kind": "guild", "link_text": "Join"}},
      {"id": "odd-kind", "status": "locked", "unlock": {"kind": null, "text": "Soon."}},
      {"id": "empty", "status": "locked", "unlock": {}}]})");
  auto rows = catalog.entries();
  ASSERT_EQ(ids(rows), (std::vector<std::string>{"odd-text", "odd-kind", "empty"}));
  // text is the number 5, so the typed field stays empty and the 5 is kept in more. kind is text,
  // so it is typed and leaves more.
  EXPECT_EQ(rows[0].unlock,
            (CatalogUnlock{.kind = "guild",
                           .text = std::nullopt,
                           .more = ordered_json::parse(
                               R"({"url": "https://y", "text": 5, "link_text": "Join"})")}));
  // dump writes members in their stored order, so this pins that taking kind out from between text
  // and link_text leaves the others in the order of the answer.
  EXPECT_EQ(rows[0].unlock->more.dump(), R"({"url":"https://y","text":5,"link_text":"Join"})");
  EXPECT_EQ(catalog.locked_reason("odd-text"), "Not available to this account.");
  EXPECT_EQ(rows[1].unlock, (CatalogUnlock{.kind = std::nullopt,
                                           .text = "Soon.",
                                           .more = ordered_json::parse(R"({"kind": null})")}));
  EXPECT_EQ(catalog.locked_reason("odd-kind"), "Soon.");
  // An empty object still gives an unlock, with nothing set, and not nullopt. The reason shown is
  // the same default in both cases.
  EXPECT_EQ(rows[2].unlock, CatalogUnlock{});
  EXPECT_EQ(catalog.locked_reason("empty"), "Not available to this account.");
}

TEST(CatalogRows, LockedReasonForEveryKindOfAbsence) {
  TempDir dir;
  // The registry's own package is left out of this account's answer.
  auto catalog = from_answer(dir, R"({"account": {"member": false}, "packages": [
      {"id": "empty-text", "status": "locked", "unlock": {"kind": "guild", "text": ""}},
      {"id": "twice", "status": "installable"}, {"id": "twice", "status": "locked",
       "unlock": {"text": "Second row wins."}}]})");
  // The id is in the registry but not in the answer, so the reason speaks of this account. An id
  // found in neither place gets "Not offered any more." below.
  EXPECT_EQ(catalog.locked_reason("tolvane-coach"), "Not offered to this account.");
  EXPECT_FALSE(catalog.installable("tolvane-coach"));
  EXPECT_EQ(catalog.locked_reason("gone-package"), "Not offered any more.");
  // An empty reason is passed over for the default, so the player is not shown a blank line.
  EXPECT_EQ(catalog.locked_reason("empty-text"), "Not available to this account.");
  // With two rows of one id the first one counts: it is installable on the server but not in the
  // registry, which gives the update reason. The text of the second row is not used, whatever it
  // says.
  EXPECT_EQ(catalog.locked_reason("twice"), "Update Trailvex to install this.");
  EXPECT_EQ(catalog.member(), false);
}

TEST(CatalogRows, MemberIsNullUnlessTheAnswerSaysIt) {
  struct Case {
    const char* answer;
    // Three states: nullopt when the answer does not say, which is kept apart from a plain false.
    std::optional<bool> member;
  } cases[] = {
      {R"({"packages": []})", std::nullopt},
      {R"({"account": null, "packages": []})", std::nullopt},
      {R"({"account": {}, "packages": []})", std::nullopt},
      {R"({"account": {"member": true}, "packages": []})", true},
      {R"({"account": {"member": false}, "packages": []})", false},
  };
  for (const auto& c : cases) {
    TempDir dir;
    EXPECT_EQ(from_answer(dir, c.answer).member(), c.member) << c.answer;
  }
}

TEST(CatalogRows, AnUnusableCacheFallsBackToTheBuiltInAnswer) {
  // Different ways to be unusable: empty, not JSON, JSON that is not an object, packages that is
  // not a list, packages absent, JSON cut off in the middle, and bytes that are not valid UTF-8.
  const char* bad[] = {
      "",        "not json", "[]", R"({"packages": {}})", R"({"account": {}})", "{\"packages\": [",
      "\xff\xfe"};
  for (const char* text : bad) {
    TempDir dir;
    auto catalog = from_answer(dir, text);
    EXPECT_EQ(*catalog.data(), Catalog::built_in()) << text;
  }
  TempDir dir;
  // Neither the file nor its parent folder exists; constructing the catalog must not fail on that.
  Catalog missing(dir / "nowhere" / "catalog.json");
  EXPECT_EQ(*missing.data(), Catalog::built_in());
  // A folder where the file should be cannot be read either.
  std::filesystem::create_directories(dir / "folder.json");
  EXPECT_EQ(*Catalog(dir / "folder.json").data(), Catalog::built_in());
}

TEST(CatalogRows, TheDefaultCacheLivesInTheDataFolder) {
  TempDir dir;
  // Set before both sides of the next check are worked out, so that they resolve against the same
  // temporary home and not the real one.
  testing::EnvOverride home("HOME", dir.path().string());
  // Leaving the argument out and passing nullopt differ: the first takes the default file, the
  // second means no cache at all.
  EXPECT_EQ(Catalog().cache(), data_dir() / "catalog.json");
  EXPECT_EQ(Catalog(std::nullopt).cache(), std::nullopt);
}

}  // namespace
}  // namespace trailvex
