// Private to the savedvars unit: a saved file's bytes in memory of their own, read whole, whose
// leading part can be handed on as free memory while the rest is still read. One file per
// system: savedvars_posix.cpp, savedvars_win.cpp.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

namespace trailvex::savedvars::file {

class Bytes {
 public:
  // Reads the whole file. Throws std::system_error when it cannot be opened or read.
  explicit Bytes(const std::string& path);
  ~Bytes();
  Bytes(const Bytes&) = delete;
  Bytes& operator=(const Bytes&) = delete;

  std::string_view view() const { return {data_, size_}; }
  // Hands over the bytes below byte `end` not handed over before, as memory free to write:
  // what lay there is not to be read as the file's again.
  std::pair<char*, char*> pass(std::size_t end) {
    char* from = data_ + passed_;
    if (end > passed_ && end <= size_) passed_ = end;
    return {from, data_ + passed_};
  }

 private:
  char* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
  std::size_t passed_ = 0;
  std::string held_;  // where the bytes live on a system without anonymous mappings
};

}  // namespace trailvex::savedvars::file
