// download + unpack of a largest-size addon build (about 2,000 files, 40,000,000 bytes
// unpacked, an archive just under 20,000,000 bytes) from a folder source, against the same
// work done by the standard tools in the same run: `sha256sum archive` plus
// `unzip -p archive | sha256sum`. Prints both times, the ratio ours/theirs, and our peak
// memory against the unpacked size.
//
// Our side runs in a child process (this program with --child), so its peak memory is that
// of the download alone, not of making the build. On a shared machine the wall times move
// with the load, so the CPU times of both sides are printed as well.
//
// With TRAILVEX_BENCH_SMOKE set, one run of a small build (scripts/test runs it so: no figure
// is judged there, the benchmark only has to run through).
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <random>
#include <string>

#include "publish.h"
#include "release.h"

namespace {

using namespace trailvex;
using Clock = std::chrono::steady_clock;

const bool SMOKE = std::getenv("TRAILVEX_BENCH_SMOKE") != nullptr;
const int RUNS = SMOKE ? 1 : 5;
const int FILE_COUNT = SMOKE ? 20 : 2000;
constexpr size_t FILE_SIZE = 20'000;   // 2,000 x 20,000 = 40,000,000 bytes
constexpr size_t RANDOM_PART = 9'600;  // the part that does not compress

Files generate() {
  std::mt19937_64 random(20261018);
  const std::string text =
      "local route = { zone = \"Elwynn Forest\", steps = { goto(42.1, 65.3), accept(\"A Threat "
      "Within\"), turnin(\"Kobold Camp Cleanup\") } }\n";
  Files files;
  for (int i = 0; i < FILE_COUNT; ++i) {
    std::string bytes;
    bytes.reserve(FILE_SIZE);
    while (bytes.size() < RANDOM_PART) {
      const auto word = random();
      bytes.append(reinterpret_cast<const char*>(&word), sizeof word);
    }
    bytes.resize(RANDOM_PART);
    while (bytes.size() < FILE_SIZE) bytes += text;
    bytes.resize(FILE_SIZE);
    char name[64];
    std::snprintf(name, sizeof name, "Trailvex/data/part%02d/file%04d.lua", i / 100, i);
    files[name] = std::move(bytes);
  }
  return files;
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

double cpu_seconds(const rusage& usage) {
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// The peak resident size of this process's own memory, in bytes. (ru_maxrss would carry
// the parent's peak across fork and exec; VmHWM belongs to the memory image made by exec.)
double own_peak() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::atof(line.c_str() + 6) * 1024;
  return 0;
}

// The child: `runs` downloads; prints the best wall time and the CPU time of the best run.
int child(const std::string& source, const std::string& key, int runs) {
  const auto manifest = release::latest(source, "tolvane-coach", std::vector<std::string>{key});
  double best = 1e9, best_cpu = 0;
  size_t count = 0;
  for (int run = 0; run < runs; ++run) {
    rusage before{}, after{};
    getrusage(RUSAGE_SELF, &before);
    const auto start = Clock::now();
    const Files files = release::download(source, manifest);
    const double wall = seconds_since(start);
    getrusage(RUSAGE_SELF, &after);
    if (wall < best) {
      best = wall;
      best_cpu = cpu_seconds(after) - cpu_seconds(before);
    }
    count = files.size();
  }
  std::cout << best << " " << best_cpu << " " << count << " " << own_peak() << std::endl;
  return 0;
}

struct Measured {
  double wall = 0, cpu = 0;
  size_t count = 0;
  double peak = 0;  // bytes
};

// Runs this program as a child doing `runs` downloads; its peak memory is its own.
Measured ours(const char* self, const fs::path& source, const std::string& key, int runs) {
  int pipe_fds[2];
  if (pipe(pipe_fds) != 0) std::exit(1);
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(pipe_fds[1], STDOUT_FILENO);
    close(pipe_fds[0]);
    const std::string count = std::to_string(runs);
    execl("/proc/self/exe", self, "--child", source.c_str(), key.c_str(), count.c_str(),
          static_cast<char*>(nullptr));
    _exit(127);
  }
  close(pipe_fds[1]);
  std::string out;
  char buffer[256];
  for (ssize_t got; (got = read(pipe_fds[0], buffer, sizeof buffer)) > 0;) out.append(buffer, got);
  close(pipe_fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  Measured m;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 ||
      std::sscanf(out.c_str(), "%lf %lf %zu %lf", &m.wall, &m.cpu, &m.count, &m.peak) != 4) {
    std::cerr << "our download failed: " << out << "\n";
    std::exit(1);
  }
  return m;
}

// The reference pipeline; best wall time of RUNS and the CPU time of all its processes.
Measured reference(const std::string& archive) {
  const std::string command =
      "sha256sum '" + archive + "' >/dev/null && unzip -p '" + archive + "' | sha256sum >/dev/null";
  Measured best;
  best.wall = 1e9;
  for (int run = 0; run < RUNS; ++run) {
    rusage before{}, after{};
    getrusage(RUSAGE_CHILDREN, &before);
    const auto start = Clock::now();
    if (std::system(command.c_str()) != 0) {
      std::cerr << "the reference tools failed (sha256sum and unzip are needed)\n";
      std::exit(1);
    }
    const double wall = seconds_since(start);
    getrusage(RUSAGE_CHILDREN, &after);
    if (wall < best.wall) {
      best.wall = wall;
      best.cpu = cpu_seconds(after) - cpu_seconds(before);
    }
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::string(argv[1]) == "--child")
    return child(argv[2], argv[3], std::atoi(argv[4]));

  char pattern[] = "/tmp/trailvex-bench-XXXXXX";
  if (!mkdtemp(pattern)) return 1;
  const fs::path source = pattern;
  const auto key = publish::make_key();
  publish::BuildOptions options;
  options.package = "tolvane-coach";
  options.published = "2026-10-18T01:36:42Z";
  // The key is made here, so the tool trusts it only when told to, as a maker would tell it.
  options.trusted = {key.public_key};
  const Files files = generate();
  const auto build = publish::publish_files(source, key, options, files);
  const fs::path archive = build.folder / build.manifest["zip"]["name"].get<std::string>();
  std::cout << "build: " << files.size() << " files, " << files.size() * FILE_SIZE
            << " bytes unpacked, " << build.zipped.size() << " bytes archived\n";

  // Memory from a child that downloads once, as an install does; time from one that repeats.
  const Measured memory = ours(argv[0], source, key.public_key, 1);
  const Measured timed = ours(argv[0], source, key.public_key, RUNS);
  const Measured theirs = reference(archive.string());
  fs::remove_all(source);
  if (memory.count != files.size() || timed.count != files.size()) {
    std::cerr << "our download gave the wrong number of files\n";
    return 1;
  }

  std::printf("ours (download + unpack, best of %d): %.3f s wall, %.3f s CPU\n", RUNS, timed.wall,
              timed.cpu);
  std::printf("reference (sha256sum + unzip -p | sha256sum, best of %d): %.3f s wall, %.3f s CPU\n",
              RUNS, theirs.wall, theirs.cpu);
  std::printf("ratio ours/theirs: %.2f wall, %.2f CPU (goal: at most 0.5)\n",
              timed.wall / theirs.wall, timed.cpu / theirs.cpu);
  std::printf("our peak memory: %.1f MB = %.2f x the unpacked size (goal: at most 2.5)\n",
              memory.peak / 1e6, memory.peak / static_cast<double>(files.size() * FILE_SIZE));
  return 0;
}
