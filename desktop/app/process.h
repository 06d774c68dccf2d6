// Child processes (POSIX: posix_spawn; Windows: CreateProcessW): `spawn`, the one way the app
// starts a program.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace trailvex {

// Every child process of the app is started by `spawn`. No shell is involved: argv[0] is the
// program (a bare name is searched in PATH, a path is used as given), each further element one
// argument, so no text in them can change what runs. The child inherits no file or handle of
// this process but its standard streams: standard input is the null device, standard error
// is discarded, standard output is collected (`wait`) or discarded.

// Variable name -> value.
using Environment = std::map<std::string, std::string>;

struct SpawnOptions {
  // Wait for the child to end and collect what it wrote to standard output. Otherwise `spawn`
  // returns once the child has started and the child is reaped in the background, so it never
  // stays behind as a zombie.
  bool wait = false;
  // The child's whole environment; this process's own when absent.
  std::optional<Environment> environment = std::nullopt;
};

struct Spawned {
  long pid = 0;
  // With `wait`: the exit status (-1 when the child did not exit normally) and its output.
  int status = -1;
  std::string out;
};

// Throws std::system_error when the program cannot be started (an empty `argv` included).
Spawned spawn(const std::vector<std::string>& argv, const SpawnOptions& options = {});

// This process's environment, as a child started with no `environment` gets it.
Environment process_environment();

}  // namespace trailvex
