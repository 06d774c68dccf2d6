// Paths past 260 characters on the real Windows disk, and Windows' refusals explained: the
// disk seam hands Win32 the \\?\ form of every path, so an addon's deep files in staging/ and
// previous/ are written, listed, moved and removed; a file that another program holds is named
// when a change fails on it.
#include "system.h"
#include "disk.h"
#include "disk_testing.h"
#include "disk_refusal.h"
#include "disk_refusal_testing.h"
#include "system_testing.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>

#include "win_kit.h"

namespace trailvex {
namespace {

using namespace wintest;

// What Win32 itself says is at `path`, asked in the \\?\ form.
bool exists_long(const fs::path& path) {
  return GetFileAttributesW((L"\\\\?\\" + fs::absolute(path).wstring()).c_str()) !=
         INVALID_FILE_ATTRIBUTES;
}

// A folder below `top` whose path is about `length` characters long, in parts of 40 (a
// player's library folder with long names, one of them not in any ANSI code page).
fs::path deep_folder(const fs::path& top, size_t length) {
  fs::path at = top / L"Librar\u00ed\u0430 \u904a\u622f";
  for (int i = 0; at.native().size() + 41 <= length; ++i)
    at /= std::wstring(38, static_cast<wchar_t>(L'a' + i % 26)) + L"_" + std::to_wstring(i);
  return at;
}

TEST(SystemPath, AbsoluteInTheLongFormSharesInTheUncForm) {
  wchar_t cwd[MAX_PATH];
  GetCurrentDirectoryW(MAX_PATH, cwd);
  std::wstring here = cwd;
  if (!here.ends_with(L"\\")) here += L"\\";
  struct Case {
    std::wstring given, expected;
  } cases[] = {
      {L"C:\\Games\\World of Warcraft", L"\\\\?\\C:\\Games\\World of Warcraft"},
      {L"C:/Games/./World of Warcraft/../WoW", L"\\\\?\\C:\\Games\\WoW"},
      {L"\\\\nas\\games\\WoW\\_retail_", L"\\\\?\\UNC\\nas\\games\\WoW\\_retail_"},
      {L"\\\\?\\C:\\already\\long", L"\\\\?\\C:\\already\\long"},
      {L"\\\\?\\UNC\\nas\\share", L"\\\\?\\UNC\\nas\\share"},
      {L"\\\\.\\pipe\\x", L"\\\\.\\pipe\\x"},
      {L"relative\\file.lua", L"\\\\?\\" + here + L"relative\\file.lua"},
      {L"", L""},
  };
  for (const Case& c : cases)
    EXPECT_EQ(system_path(c.given).wstring(), c.expected) << utf8(c.given);
}

TEST(LongPaths, TheDiskWritesListsMovesAndRemovesPast260Characters) {
  TempDir dir;
  fs::path game = deep_folder(dir.path(), 200);
  ASSERT_GE(game.native().size(), 160u);
  fs::path state = game / "Interface" / ".tolvane-companion" / "tolvane-coach";
  fs::path addon = state / "staging" / "Trailvex";
  fs::path file = addon / std::wstring(60, L'd') / std::wstring(40, L'e') / L"K\u00f6rper.lua";
  ASSERT_GT(file.native().size(), 300u);

  Disk& d = disk();
  d.make_folder(file.parent_path());
  d.write(file, "deep bytes");
  d.sync(file);
  d.sync(file.parent_path());
  d.sync_below(addon, {file});
  EXPECT_EQ(read_file(file), "deep bytes");
  EXPECT_TRUE(files::file(file));
  EXPECT_TRUE(files::folder(file.parent_path()));
  EXPECT_TRUE(files::present(file));
  EXPECT_FALSE(files::folder(file));
  EXPECT_EQ(files::below(addon), std::vector<fs::path>{file});

  // A saved file written whole, a copy kept, a folder moved the way a swap moves one.
  fs::path saved = file.parent_path() / "Saved.lua";
  write_atomic(saved, "saved");
  copy_keeping_attributes(saved, file.parent_path() / "Saved.copy.lua");
  EXPECT_EQ(read_file(file.parent_path() / "Saved.copy.lua"), "saved");
  fs::path moved = game / "Interface" / "AddOns" / "Trailvex";
  d.make_folder(moved.parent_path());
  d.rename(addon, moved);
  fs::path now = moved / file.lexically_relative(addon);
  EXPECT_EQ(read_file(now), "deep bytes");
  EXPECT_FALSE(exists_long(addon));
  std::vector<fs::path> below = files::below(moved);
  std::sort(below.begin(), below.end());
  EXPECT_EQ(below.size(), 3u);

  // A folder that exists is no error; removing a name that is not there is none either.
  EXPECT_NO_THROW(d.make_folder(moved));
  EXPECT_NO_THROW(d.remove(state / "staging" / "not-there"));
  d.remove(game);
  EXPECT_FALSE(exists_long(game));
  EXPECT_FALSE(files::present(game));
}

// ---- Refusals ----

// hold-file <file> <ready marker> <release marker>: keeps `file` open for reading without
// letting others write, rename or delete it, as the game or a virus scan does.
int hold_file(const std::vector<std::wstring>& args) {
  HANDLE handle = CreateFileW(system_path(args.at(0)).c_str(), GENERIC_READ, FILE_SHARE_READ,
                              nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return 3;
  write_bytes(args.at(1), "");
  bool released = wait_for_file(args.at(2));
  CloseHandle(handle);
  return released ? 0 : 4;
}
TRAILVEX_CHILD_ROLE(L"hold-file", hold_file);

struct Held {
  TempDir dir;
  fs::path addon, file;
  std::optional<Child> holder;
  void hold(const fs::path& what) {
    file = what;
    holder.emplace(Child::role(L"hold-file", {system_path(file).wstring(), (dir / "held").wstring(),
                                              (dir / "release").wstring()}));
    ASSERT_TRUE(wait_for_file(dir / "held"));
  }
  ~Held() {
    write_bytes(dir / "release", "");
    if (holder) holder->wait(60s);
    try {
      disk().remove(dir.path());  // deep folders, which the C runtime cannot remove
    } catch (const fs::filesystem_error&) {
    }
  }
};

TEST(Refusal, AHeldFileIsNamedWhenItsFolderCannotBeRemoved) {
  Held h;
  h.addon = deep_folder(h.dir.path(), 230) / "Interface" / "AddOns" / "Trailvex";
  disk().make_folder(h.addon / "libs");
  disk().write(h.addon / "Trailvex.toc", "toc");
  disk().write(h.addon / "libs" / "held.lua", "lua");
  h.hold(h.addon / "libs" / "held.lua");
  try {
    disk().remove(h.addon);
    ADD_FAILURE() << "a held file was removed";
  } catch (const fs::filesystem_error& e) {
    EXPECT_EQ(e.path1(), h.file) << "the error names the held file as the caller names it";
    EXPECT_EQ(e.code().value(), ERROR_SHARING_VIOLATION);
    std::optional<std::string> message = refusal::message_for(e);
    ASSERT_TRUE(message);
    EXPECT_EQ(message->rfind("Trailvex could not change " + utf8(h.file) + ": ", 0), 0u)
        << *message;
    EXPECT_TRUE(message->ends_with("then choose Check now.")) << *message;
  }
  EXPECT_TRUE(files::file(h.file));
}

TEST(Refusal, ADeniedFolderIsSearchedForTheFileAProgramHolds) {
  Held h;
  h.addon = h.dir / "AddOns" / "Trailvex";
  for (const char* name : {"a.lua", "b.lua", "c.lua"}) write_bytes(h.addon / name, name);
  h.hold(h.addon / "b.lua");
  // Windows refuses to move a folder while a file in it is open (Wine moves it anyway): the
  // error it gives then is the one explained here.
  refusal::Refusal held =
      refusal::explain(h.addon, std::error_code(ERROR_ACCESS_DENIED, std::system_category()));
  EXPECT_EQ(held.kind, refusal::Kind::held);
  EXPECT_EQ(held.path, h.addon / "b.lua");
  // The Restart Manager names the holder on Windows; Wine's answers with nobody.
  for (const std::string& program : held.programs) std::cout << "held by " << program << "\n";
  std::optional<std::string> message = refusal::message(held);
  ASSERT_TRUE(message);
  EXPECT_NE(message->find(utf8(h.addon / "b.lua")), std::string::npos) << *message;
  EXPECT_EQ(message->find("administrator"), std::string::npos) << *message;
}

TEST(Refusal, DeniedWithNothingHeldIsAFolderWithoutRights) {
  TempDir dir;
  fs::path addons = dir / "Program Files" / "World of Warcraft" / "Interface" / "AddOns";
  write_bytes(addons / "Trailvex" / "core.lua", "core");
  const std::error_code denied(ERROR_ACCESS_DENIED, std::system_category());
  // An existing folder that could not be moved: its parent needs the right.
  refusal::Refusal moved = refusal::explain(addons / "Trailvex", denied);
  EXPECT_EQ(moved.kind, refusal::Kind::no_rights);
  EXPECT_EQ(moved.path, addons);
  // A file that could not be made: the nearest folder that exists.
  refusal::Refusal made = refusal::explain(addons / "staging" / "Trailvex" / "x.lua", denied);
  EXPECT_EQ(made.kind, refusal::Kind::no_rights);
  EXPECT_EQ(made.path, addons);
  std::optional<std::string> message = refusal::message(made);
  ASSERT_TRUE(message);
  EXPECT_EQ(*message, "Your Windows account may not change files in " + utf8(addons) +
                          ". Give it that right: right-click the folder, choose Properties, "
                          "Security, Edit, select Users and tick Modify, then choose Check now.");
}

TEST(Refusal, WindowsCodesAreReadAsHeldRightsOrNeither) {
  using refusal::Code;
  struct Case {
    std::error_code error;
    Code code;
  } cases[] = {
      {{ERROR_ACCESS_DENIED, std::system_category()}, Code::access},
      {{ERROR_SHARING_VIOLATION, std::system_category()}, Code::held},
      {{ERROR_LOCK_VIOLATION, std::system_category()}, Code::held},
      {{ERROR_USER_MAPPED_FILE, std::system_category()}, Code::held},
      {{ERROR_WRITE_PROTECT, std::system_category()}, Code::no_rights},
      {{ERROR_DISK_FULL, std::system_category()}, Code::other},
      {{ERROR_FILE_NOT_FOUND, std::system_category()}, Code::other},
      {std::make_error_code(std::errc::permission_denied), Code::access},
      {std::make_error_code(std::errc::io_error), Code::other},
  };
  for (const Case& c : cases) EXPECT_EQ(refusal::classify(c.error), c.code) << c.error.message();
  EXPECT_EQ(refusal::explain(fs::path("C:\\x"), {ERROR_DISK_FULL, std::system_category()}).kind,
            refusal::Kind::other);
}

}  // namespace
}  // namespace trailvex
