// Installing a build of the largest allowed size (40,000,000 bytes in 2,000 files) into a
// client on the same disk, against `cp -r` of the same tree, in one run. Prints the median
// of each and their ratio (goal: at most 1.2; the build is written once and renamed).
//
// Usage: install_bench [scratch folder] [rounds]
// With TRAILVEX_BENCH_SMOKE set, one round of a small build (scripts/test runs it so: no figure
// is judged there, the benchmark only has to run through).
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>

#include "install.h"
#include "release_codec.h"

using namespace trailvex;

namespace {

const bool SMOKE = std::getenv("TRAILVEX_BENCH_SMOKE") != nullptr;
const int FILES = SMOKE ? 40 : 2000;
const long TOTAL = SMOKE ? 400'000 : 40'000'000;

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// Runs a command without a shell; true when it ends with status 0.
bool run(const std::vector<std::string>& argv) {
  pid_t pid = ::fork();
  if (pid == 0) {
    std::vector<char*> args;
    for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  fs::path scratch =
      argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path() / "trailvex-install-bench";
  int rounds = argc > 2 ? std::atoi(argv[2]) : SMOKE ? 1 : 5;
  fs::remove_all(scratch);
  fs::create_directories(scratch);

  // A generated build: files spread over the package's folders and a few subfolders, sizes
  // varying around the mean, contents from a fixed seed (not compressible to nothing).
  std::mt19937_64 random(20261215);
  Files files;
  ordered_json listed = ordered_json::object();
  const char* addons[] = {"Trailvex", "Trailvex_HordeGuides", "Trailvex_Mail", "Trailvex_Guild"};
  long left = TOTAL;
  for (int i = 0; i < FILES; ++i) {
    long size = i == FILES - 1 ? left
                               : std::uniform_int_distribution<long>(TOTAL / FILES / 2,
                                                                     TOTAL / FILES * 3 / 2)(random);
    size = std::min(size, left - (FILES - 1 - i));
    left -= size;
    std::string data(static_cast<size_t>(size), '\0');
    for (char& c : data) c = static_cast<char>('a' + random() % 26);
    std::string path = std::string(addons[i % 4]) + "/zone" + std::to_string(i % 23) + "/file" +
                       std::to_string(i) + ".lua";
    listed[path] = sha256(data);
    files[path] = std::move(data);
  }
  ordered_json manifest = {{"format", 1},
                           {"package", "tolvane-coach"},
                           {"build", "bench"},
                           {"published", "2026-10-18T01:36:42Z"},
                           {"zip", {{"name", "bench.zip"}, {"sha256", std::string(64, '0')}}},
                           {"addons", addons},
                           {"files", listed}};

  // The same tree on disk, for cp -r.
  fs::path source = scratch / "source";
  for (const auto& [path, data] : files) {
    fs::create_directories((source / path).parent_path());
    std::ofstream(source / path, std::ios::binary) << data;
  }
  run({"sync"});

  std::vector<double> ours, reference, durable;
  for (int round = 0; round < rounds; ++round) {
    fs::path client = scratch / ("client" + std::to_string(round));
    fs::create_directories(client / "Interface" / "AddOns");
    auto start = std::chrono::steady_clock::now();
    installer::install(client, read_manifest(manifest), files);
    ours.push_back(seconds_since(start));

    fs::path copy = scratch / ("copy" + std::to_string(round));
    start = std::chrono::steady_clock::now();
    if (!run({"cp", "-r", source.string(), copy.string()})) {
      std::fprintf(stderr, "cp -r failed\n");
      return 1;
    }
    reference.push_back(seconds_since(start));
    // The install makes its files durable before the swap; cp -r does not. This shows the
    // flush's share separately.
    run({"sync", "-f", copy.string()});
    durable.push_back(seconds_since(start));
    fs::remove_all(client);
    fs::remove_all(copy);
  }
  fs::remove_all(scratch);
  double a = median(ours), b = median(reference);
  std::printf("install of %d files, %ld bytes: %.3f s (median of %d)\n", FILES, TOTAL, a, rounds);
  std::printf("cp -r of the same tree:        %.3f s\n", b);
  std::printf("ratio install / cp -r: %.2f (goal: at most 1.2)\n", a / b);
  std::printf("cp -r then sync -f:            %.3f s (ratio %.2f)\n", median(durable),
              a / median(durable));
  return 0;
}
