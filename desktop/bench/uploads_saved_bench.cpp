// Saved-file and payload benchmarks, each against a reference tool measured in the same run:
//   read    our read_saved of a 50,000,000-byte Trailvex.lua with 200,000 rows against lua5.4
//           loading the same file (time ratio, peak memory against the file size);
//   clear   a whole clearing of that file (write with lua, re-read, same, sync, rename)
//           against one read;
//   payload serialise + gzip of 2,000 rows against `gzip -9` of the same JSON.
// Usage: uploads_saved_bench [folder]   (default: a fresh folder under /tmp). Inputs are generated
// with fixed seeds. Each measured run is a child process, timed with wait4's resource use.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <random>
#include <string>

#include "uploads.h"

using namespace trailvex;

namespace {

struct Run {
  double seconds = 0;
  long peak_kb = 0;
};

// Runs `work` (in a forked child) or `argv` (exec'd) and measures wall time and peak memory.
Run measure(const std::function<void()>& work, const std::vector<std::string>& argv = {}) {
  auto start = std::chrono::steady_clock::now();
  pid_t pid = fork();
  if (pid == 0) {
    if (!argv.empty()) {
      std::vector<char*> args;
      for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      int null = ::open("/dev/null", O_WRONLY);
      dup2(null, 1);
      execvp(args[0], args.data());
      _exit(127);
    }
    work();
    _exit(0);
  }
  int status = 0;
  rusage usage{};
  wait4(pid, &status, 0, &usage);
  Run r;
  r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  r.peak_kb = usage.ru_maxrss;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "a measured run failed\n");
    std::exit(1);
  }
  return r;
}

// A Trailvex.lua in the game's layout: tab-indented, one entry a line, rows of about 250
// bytes, padded to the target size with rows.
std::string game_file(std::size_t target, int rows_wanted) {
  std::mt19937 rng(2026);
  const char* zones[] = {"Elwynn Forest", "Duskwood", "Stranglethorn Vale", "Tanaris", "Winterspring"};
  std::string s = "\nTrailvexRecords = {\n\t[\"share\"] = true,\n\t[\"chars\"] = {\n\t\t\"Aerin-Velkarn\", -- [1]\n\t},\n\t[\"rows\"] = {\n";
  int n = 0;
  const std::size_t per_row = target / rows_wanted;
  while (n < rows_wanted) {
    ++n;
    std::size_t before = s.size();
    s += "\t\t{\n";
    s += "\t\t\t[\"id\"] = " + std::to_string(n) + ",\n";
    s += "\t\t\t[\"at\"] = " + std::to_string(1760000000 + n * 7) + ",\n";
    s += "\t\t\t[\"zone\"] = \"" + std::string(zones[rng() % 5]) + "\",\n";
    s += "\t\t\t[\"x\"] = " + std::to_string((rng() % 10000) / 100.0).substr(0, 6) + ",\n";
    s += "\t\t\t[\"y\"] = " + std::to_string((rng() % 10000) / 100.0).substr(0, 6) + ",\n";
    s += "\t\t\t[\"kind\"] = \"kill\",\n";
    s += "\t\t\t[\"level\"] = " + std::to_string(rng() % 60 + 1) + ",\n";
    s += "\t\t\t[\"ok\"] = true,\n";
    std::size_t used = s.size() - before + 20;
    if (used < per_row) s += "\t\t\t[\"note\"] = \"" + std::string(per_row - used, 'n') + "\",\n";
    s += "\t\t}, -- [" + std::to_string(n) + "]\n";
  }
  s += "\t},\n}\n";
  return s;
}

void write_file(const std::string& path, const std::string& data) {
  std::ofstream(path, std::ios::binary) << data;
}

Saved read_path(const std::string& path) { return read_saved(decode_saved(read_file(path))); }

}  // namespace

int main(int argc, char** argv) {
  std::string folder = argc > 1 ? argv[1] : "";
  if (folder.empty()) {
    char tmpl[] = "/tmp/uploads-bench-XXXXXX";
    folder = mkdtemp(tmpl);
  }
  const std::string file = folder + "/Trailvex.lua";
  const std::string text = game_file(50'000'000, 200'000);
  write_file(file, text);
  std::printf("file: %zu bytes, 200000 rows\n", text.size());

  // ---- read ----
  Run ours = measure([&] {
    Saved s = read_path(file);
    if (s.values.at(RECORDS).as_map().find("rows")->as_list().size() != 200'000) std::exit(2);
  });
  Run ref = measure(nullptr, {"lua5.4", "-e", "dofile('" + file + "')"});
  std::printf("read: ours %.3f s, %ld KB peak; lua5.4 %.3f s, %ld KB peak\n", ours.seconds,
              ours.peak_kb, ref.seconds, ref.peak_kb);
  std::printf("read ratio ours/lua: %.3f (goal <= 0.25)\n", ours.seconds / ref.seconds);
  std::printf("read peak memory / file size: %.2f (goal <= 4)\n",
              ours.peak_kb * 1000.0 / static_cast<double>(text.size()));

  // ---- clear ----
  Run clear = measure([&] {
    std::string t = decode_saved(read_file(file));
    Saved saved = read_saved(t);
    Value copy = saved.values.at(RECORDS);
    for (auto& [k, v] : copy.as_map().entries)
      if (k.as_string() == "rows") v.as_list().erase(v.as_list().begin(), v.as_list().begin() + 100'000);
    const Span span = saved.spans.at(RECORDS);
    std::string next = t.substr(0, span.byte_start) + RECORDS + " = " + lua(copy) + t.substr(span.byte_end);
    Saved again = read_saved(next);
    if (!same(again.values.at(RECORDS), copy)) std::exit(3);
    write_atomic(file + ".out", next, ".tvx-tmp");
  });
  std::printf("clear: %.3f s; ratio clear/read: %.2f (goal <= 3)\n", clear.seconds,
              clear.seconds / ours.seconds);

  // ---- payload ----
  Saved saved = read_path(file);
  const List& rows = saved.values.at(RECORDS).as_map().find("rows")->as_list();
  List first(rows.begin(), rows.begin() + 2000);
  const std::string json = json_compact(ordered_json{{"v", 1}, {"slot", "AAAAAAAAAAAAAAAA"},
                                                     {"chars", ordered_json::array({"Aerin"})},
                                                     {"rows", to_json(Value(first))}});
  write_file(folder + "/payload.json", json);
  const int REPEAT = 50;
  Run payload = measure([&] {
    for (int i = 0; i < REPEAT; ++i) {
      std::string j = json_compact(ordered_json{{"v", 1}, {"slot", "AAAAAAAAAAAAAAAA"},
                                                {"chars", ordered_json::array({"Aerin"})},
                                                {"rows", to_json(Value(first))}});
      if (gzip(j, 9).empty()) std::exit(4);
    }
  });
  std::string script = "for i in $(seq " + std::to_string(REPEAT) + "); do gzip -9 -c '" +
                       folder + "/payload.json' >/dev/null; done";
  Run reference = measure(nullptr, {"sh", "-c", script});
  std::printf("payload (%zu bytes JSON, %d times): ours %.3f s; gzip -9 %.3f s; ratio %.2f (goal <= 1.1)\n",
              json.size(), REPEAT, payload.seconds, reference.seconds,
              payload.seconds / reference.seconds);
  if (argc <= 1) std::system(("rm -rf '" + folder + "'").c_str());
  return 0;
}
