// Saved-file and payload benchmarks, each against a reference tool measured in the same run:
//   read    our reading of a saved file (the bytes from disk, then read_saved_file) against
//           lua5.4 loading the same file (time ratio, peak memory against the file size), on
//           two files in the game's one-entry-a-line form: this benchmark's own (50,000,000
//           bytes, 200,000 rows with a long note each) and one of denser rows (about 43 MB,
//           230,000 rows with nested tables, escapes, floats and non-ASCII names);
//   clear   a whole clearing of each file as the uploader does it (read, drop the held rows,
//           write with lua, re-read, same, sync, rename) against one read;
//   payload serialise + gzip of 2,000 rows against `gzip -9` of the same JSON;
//   sizes   (--sizes alone) reads of the game's form at 5, 20, 80 and 200 MB;
//   shapes  (--shapes alone) reads of shapes the game does not write (deep nesting, long
//           strings, many small tables, many top-level names, ...) at 5, 20 and 80 MB: the
//           time per MB at each size (linear or not) and the peak against the file.
// With TRAILVEX_BENCH_SMOKE set, small files and few repeats (scripts/test runs it so: no figure
// is judged there, the benchmark only has to run through).
// Usage: uploads_saved_bench [--sizes|--shapes] [folder]   (default: a fresh folder under /tmp).
// Inputs are generated with fixed seeds. Each measured run is a child process, timed with wait4's
// resource use (wall time, and processor time, which a busy machine disturbs less); our reads and
// clears run in savedvars_read_bench, a program of their own that links only what a read needs, so
// that their peak memory, like lua5.4's, holds nothing of the generator's.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "uploads.h"
#include "release_codec.h"

using namespace trailvex;
using namespace trailvex::savedvars;

namespace {

const bool SMOKE = std::getenv("TRAILVEX_BENCH_SMOKE") != nullptr;

struct Run {
  double seconds = 0;
  double cpu = 0;  // user and system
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
  r.cpu = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
          static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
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
  const char* zones[] = {"Elwynn Forest", "Duskwood", "Stranglethorn Vale", "Tanaris",
                         "Winterspring"};
  std::string s =
      "\nTrailvexRecords = {\n\t[\"share\"] = true,\n\t[\"chars\"] = {\n\t\t\"Aerin-Velkarn\", -- "
      "[1]\n\t},\n\t[\"rows\"] = {\n";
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

// A denser file in the same form from a different generator: shorter rows holding a nested
// list of coordinates, a nested map, floats, booleans, strings with escapes and names with
// non-ASCII letters; a second top-level table of per-character feedback after the records.
std::string dense_file(int rows_wanted) {
  std::mt19937_64 rng(77);
  const char* names[] = {"Aérin-Velkarn", "Þorvald-Ironpeak", "Lysandre-Étoile", "Mira-Velkarn",
                         "Kael-Stormwind"};
  const char* kinds[] = {"kill", "loot", "quest", "death", "craft", "gather"};
  std::string s = "TrailvexRecords = {\n\t[\"chars\"] = {\n";
  for (int i = 0; i < 5; ++i)
    s += "\t\t\"" + std::string(names[i]) + "\", -- [" + std::to_string(i + 1) + "]\n";
  s += "\t},\n\t[\"share\"] = true,\n\t[\"version\"] = 3,\n\t[\"rows\"] = {\n";
  for (int n = 1; n <= rows_wanted; ++n) {
    s += "\t\t{\n";
    s += "\t\t\t[\"at\"] = " + std::to_string(1760000000 + n * 13) + ",\n";
    s += "\t\t\t[\"char\"] = " + std::to_string(rng() % 5 + 1) + ",\n";
    s += "\t\t\t[\"id\"] = " + std::to_string(n) + ",\n";
    s += "\t\t\t[\"kind\"] = \"" + std::string(kinds[rng() % 6]) + "\",\n";
    s += "\t\t\t[\"pos\"] = {\n";
    for (int k = 1; k <= 3; ++k) {
      char buf[32];
      std::snprintf(buf, sizeof buf, "%.4f", static_cast<double>(rng() % 1000000) / 10000.0);
      s += "\t\t\t\t" + std::string(buf) + ", -- [" + std::to_string(k) + "]\n";
    }
    s += "\t\t\t},\n";
    if (rng() % 4 == 0)
      s += "\t\t\t[\"text\"] = \"said \\\"hi\\\"\\nto " + std::string(names[rng() % 5]) + "\",\n";
    s += "\t\t\t[\"ok\"] = " + std::string(rng() % 2 ? "true" : "false") + ",\n";
    s += "\t\t}, -- [" + std::to_string(n) + "]\n";
  }
  s += "\t},\n}\nTolvaneCoachNextDB = {\n\t[\"feedback\"] = {\n\t\t[\"epoch\"] = \"e1\",\n";
  s += "\t\t[\"items\"] = {\n";
  for (int n = 1; n <= 2000; ++n)
    s += "\t\t\t{\n\t\t\t\t[\"id\"] = " + std::to_string(n) + ",\n\t\t\t\t[\"t\"] = \"tip " +
         std::to_string(n) + "\",\n\t\t\t}, -- [" + std::to_string(n) + "]\n";
  s += "\t\t},\n\t},\n}\n";
  return s;
}

void write_file(const std::string& path, const std::string& data) {
  std::ofstream(path, std::ios::binary) << data;
}

// The program that reads and clears in a process of its own (beside this one).
std::string reader_program() {
  return (fs::canonical("/proc/self/exe").parent_path() / "savedvars_read_bench").string();
}

// One file: our read and lua5.4's, then a clear.
void read_and_clear(const std::string& label, const std::string& file, const std::string& text,
                    std::size_t rows) {
  std::printf("%s: %zu bytes, %zu rows\n", label.c_str(), text.size(), rows);
  const std::string count = std::to_string(rows);
  Run ours = measure(nullptr, {reader_program(), "--read", file, count});
  Run ref = measure(nullptr, {"lua5.4", "-e", "dofile('" + file + "')"});
  const double size = static_cast<double>(text.size());
  std::printf(
      "  read: ours %.3f s (%.3f s processor), %ld KB peak; lua5.4 %.3f s (%.3f s), %ld KB peak\n",
      ours.seconds, ours.cpu, ours.peak_kb, ref.seconds, ref.cpu, ref.peak_kb);
  std::printf("  read ratio ours/lua: %.3f wall, %.3f processor (goal <= 0.25)\n",
              ours.seconds / ref.seconds, ours.cpu / ref.cpu);
  std::printf("  read peak memory / file size: ours %.2f (goal <= 3), lua5.4 %.2f\n",
              ours.peak_kb * 1024.0 / size, ref.peak_kb * 1024.0 / size);
  Run clear = measure(nullptr, {reader_program(), "--clear", file, count});
  std::printf("  clear: %.3f s, %ld KB peak; ratio clear/read: %.2f (goal <= 3)\n", clear.seconds,
              clear.peak_kb, clear.seconds / ours.seconds);
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// One read at each size of the game's form (rows of about 250 bytes), ours and lua5.4's in
// turn, `rounds` pairs each: the medians of wall time and peak memory, and their ratios.
void read_at_sizes(const std::string& folder) {
  const std::vector<std::size_t> sizes =
      SMOKE ? std::vector<std::size_t>{500'000, 2'000'000}
            : std::vector<std::size_t>{5'000'000, 20'000'000, 80'000'000, 200'000'000};
  const int rounds = SMOKE ? 1 : 5;
  std::printf(
      "read at sizes (medians of %d paired runs; goals: the read's own peak (net) <= 2.00 x the "
      "file, wall <= 0.25 of lua5.4's)\n",
      rounds);
  // What each program holds before it reads anything: the same read of a file of one row.
  const std::string empty = folder + "/Empty.lua";
  write_file(empty, game_file(250, 1));
  std::vector<double> ours_start, lua_start;
  for (int i = 0; i < 3; ++i) {
    ours_start.push_back(
        static_cast<double>(measure(nullptr, {reader_program(), "--read", empty, "1"}).peak_kb));
    lua_start.push_back(
        static_cast<double>(measure(nullptr, {"lua5.4", "-e", "dofile('" + empty + "')"}).peak_kb));
  }
  const double ours_base = median(ours_start) * 1024, lua_base = median(lua_start) * 1024;
  // The goal is on the read's own peak: what the process holds at start (its code, the C and
  // C++ runtimes, the same for a file of one row) is the same for every file and is not the
  // read's. The whole peak is printed beside it.
  std::printf(
      "  (at start, before a read: ours %.1f MB, lua5.4 %.1f MB; \"net\" leaves it out: the "
      "read's own peak)\n",
      ours_base / 1e6, lua_base / 1e6);
  std::printf("  %10s %9s %9s %7s %9s %9s %10s %9s %9s %9s %9s\n", "bytes", "ours s", "lua s",
              "wall", "ours MB", "lua MB", "ours/file", "lua/file", "net ours", "net lua",
              "net o/l");
  for (std::size_t size : sizes) {
    const int rows = static_cast<int>(size / 250);
    const std::string file = folder + "/Sized.lua";
    std::size_t bytes = 0;
    {
      const std::string text = game_file(size, rows);
      bytes = text.size();
      write_file(file, text);
    }
    const std::string count = std::to_string(rows);
    std::vector<double> ours_s, lua_s, ours_kb, lua_kb;
    for (int i = 0; i < rounds; ++i) {
      Run ours = measure(nullptr, {reader_program(), "--read", file, count});
      Run ref = measure(nullptr, {"lua5.4", "-e", "dofile('" + file + "')"});
      ours_s.push_back(ours.seconds), lua_s.push_back(ref.seconds);
      ours_kb.push_back(static_cast<double>(ours.peak_kb));
      lua_kb.push_back(static_cast<double>(ref.peak_kb));
    }
    const double o = median(ours_s), l = median(lua_s), om = median(ours_kb) * 1024,
                 lm = median(lua_kb) * 1024, b = static_cast<double>(bytes);
    std::printf("  %10zu %9.3f %9.3f %7.3f %9.1f %9.1f %10.2f %9.2f %9.2f %9.2f %9.2f\n", bytes, o,
                l, o / l, om / 1e6, lm / 1e6, om / b, lm / b, (om - ours_base) / b,
                (lm - lua_base) / b, (om - ours_base) / (lm - lua_base));
  }
}

// A saved file of a shape the game does not write, about `target` bytes, as the records' rows
// (so that the reader's check counts them): what a damaged or hostile file may hold.
//   deep      rows of tables nested 180 deep (lua5.4 takes no more than about 200)
//   strings   four strings of a quarter of the file each, then the same with escapes throughout
//   tables    many empty tables, then many of one item
//   items     many one-letter strings
//   keys      one table of many distinct keys
//   names     many small assignments at the top, the records last
//   comment   one block comment over the whole file
std::string shaped_file(const std::string& shape, std::size_t target, std::size_t& rows) {
  std::string body;
  rows = 0;
  const auto repeat = [&](const std::string& piece, std::size_t per_piece) {
    while (body.size() < target) body += piece, rows += per_piece;
  };
  std::string top;
  if (shape == "deep") {
    repeat(std::string(180, '{') + "1" + std::string(180, '}') + ",\n", 1);
  } else if (shape == "strings") {
    for (int i = 0; i < 4; ++i) body += "\"" + std::string(target / 4, 'x') + "\",\n";
    rows = 4;
  } else if (shape == "escapes") {
    std::string escaped;
    for (std::size_t i = 0; i < target / 16; ++i) escaped += "\\n\\\"";
    for (int i = 0; i < 4; ++i) body += "\"" + escaped + "\",\n";
    rows = 4;
  } else if (shape == "empty tables") {
    repeat("{}, {}, {}, {}, {}, {}, {}, {}, {}, {},\n", 10);
  } else if (shape == "small tables") {
    repeat("{1}, {2}, {3}, {4}, {5}, {6}, {7}, {8}, {9}, {0},\n", 10);
  } else if (shape == "items") {
    repeat("\"a\", \"b\", \"c\", \"d\", \"e\", \"f\", \"g\", \"h\", \"i\", \"j\",\n", 10);
  } else if (shape == "keys") {
    body = "{\n";
    for (std::size_t k = 0; body.size() < target; ++k)
      body += "[\"k" + std::to_string(k) + "\"] = " + std::to_string(k % 1000) + ",\n";
    body += "},\n";
    rows = 1;
  } else if (shape == "names") {
    for (std::size_t k = 0; top.size() < target; ++k)
      top += "V" + std::to_string(k) + " = " + std::to_string(k % 1000) + "\n";
    body = "1,\n";
    rows = 1;
  } else if (shape == "comment") {
    body = "--[[" + std::string(target, 'c') + "]]\n1,\n";
    rows = 1;
  }
  return top + "TrailvexRecords = {\n\t[\"rows\"] = {\n" + body + "\t},\n}\n";
}

// Each shape at each size, ours and lua5.4's read (medians of paired runs): the time per MB
// shows whether a read stays linear, the peak against the file whether its memory stays
// bounded.
void read_shapes(const std::string& folder) {
  const std::vector<std::size_t> sizes =
      SMOKE ? std::vector<std::size_t>{500'000, 2'000'000}
            : std::vector<std::size_t>{5'000'000, 20'000'000, 80'000'000};
  const int rounds = SMOKE ? 1 : 3;
  std::printf(
      "shapes the game does not write (medians of %d paired runs; linear: the same ms/MB at "
      "every size)\n",
      rounds);
  std::printf("  %-13s %10s %9s %9s %7s %10s %9s %10s %9s\n", "shape", "bytes", "ours s", "lua s",
              "wall", "ours ms/MB", "lua ms/MB", "ours/file", "lua/file");
  for (const char* shape : {"deep", "strings", "escapes", "empty tables", "small tables", "items",
                            "keys", "names", "comment"}) {
    for (std::size_t size : sizes) {
      const std::string file = folder + "/Shaped.lua";
      std::size_t rows = 0, bytes = 0;
      {
        const std::string text = shaped_file(shape, size, rows);
        bytes = text.size();
        write_file(file, text);
      }
      std::vector<double> ours_s, lua_s, ours_kb, lua_kb;
      for (int i = 0; i < rounds; ++i) {
        Run ours = measure(nullptr, {reader_program(), "--read", file, std::to_string(rows)});
        Run ref = measure(nullptr, {"lua5.4", "-e", "dofile('" + file + "')"});
        ours_s.push_back(ours.seconds), lua_s.push_back(ref.seconds);
        ours_kb.push_back(static_cast<double>(ours.peak_kb));
        lua_kb.push_back(static_cast<double>(ref.peak_kb));
      }
      const double o = median(ours_s), l = median(lua_s), b = static_cast<double>(bytes);
      std::printf("  %-13s %10zu %9.3f %9.3f %7.3f %10.1f %9.1f %10.2f %9.2f\n", shape, bytes, o, l,
                  o / l, o * 1e3 / (b / 1e6), l * 1e3 / (b / 1e6), median(ours_kb) * 1024 / b,
                  median(lua_kb) * 1024 / b);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  const bool sizes_only = argc > 1 && std::string(argv[1]) == "--sizes";
  const bool shapes_only = argc > 1 && std::string(argv[1]) == "--shapes";
  if (sizes_only || shapes_only) --argc, ++argv;
  std::string folder = argc > 1 ? argv[1] : "";
  if (folder.empty()) {
    char tmpl[] = "/tmp/uploads-bench-XXXXXX";
    folder = mkdtemp(tmpl);
  }
  if (shapes_only) {
    read_shapes(folder);
    if (argc <= 1) std::system(("rm -rf '" + folder + "'").c_str());
    return 0;
  }
  if (sizes_only) {
    read_at_sizes(folder);
    if (argc <= 1) std::system(("rm -rf '" + folder + "'").c_str());
    return 0;
  }
  const std::string file = folder + "/Trailvex.lua";
  const std::string dense = folder + "/Dense.lua";
  {
    const int rows = SMOKE ? 2'000 : 200'000;
    const std::string text = game_file(SMOKE ? 1'000'000 : 50'000'000, rows);
    write_file(file, text);
    read_and_clear("benchmark file", file, text, rows);
  }
  {
    const int rows = SMOKE ? 2'000 : 230'000;
    const std::string text = dense_file(rows);
    write_file(dense, text);
    read_and_clear("dense file", dense, text, rows);
  }

  read_at_sizes(folder);
  read_shapes(folder);

  // ---- payload ----
  Saved saved = read_saved_file(read_file(file));
  const List& rows = saved.values.at(uploads::RECORDS).as_map().find("rows")->as_list();
  List first(rows.begin(), rows.begin() + 2000);
  const std::string json = json_compact(ordered_json{{"v", 1},
                                                     {"slot", "AAAAAAAAAAAAAAAA"},
                                                     {"chars", ordered_json::array({"Aerin"})},
                                                     {"rows", to_json(Value(first))}});
  write_file(folder + "/payload.json", json);
  const int REPEAT = SMOKE ? 2 : 50;
  Run payload = measure([&] {
    for (int i = 0; i < REPEAT; ++i) {
      std::string j = json_compact(ordered_json{{"v", 1},
                                                {"slot", "AAAAAAAAAAAAAAAA"},
                                                {"chars", ordered_json::array({"Aerin"})},
                                                {"rows", to_json(Value(first))}});
      if (gzip(j, 9).empty()) std::exit(4);
    }
  });
  std::string script = "for i in $(seq " + std::to_string(REPEAT) + "); do gzip -9 -c '" + folder +
                       "/payload.json' >/dev/null; done";
  Run reference = measure(nullptr, {"sh", "-c", script});
  std::printf(
      "payload (%zu bytes JSON, %d times): ours %.3f s; gzip -9 %.3f s; ratio %.2f (goal <= 1.1)\n",
      json.size(), REPEAT, payload.seconds, reference.seconds, payload.seconds / reference.seconds);
  if (argc <= 1) std::system(("rm -rf '" + folder + "'").c_str());
  return 0;
}
