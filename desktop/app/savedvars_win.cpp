// A saved file's bytes on Windows: read whole into a string; the string's memory is handed on as
// any other.
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <system_error>

#include "savedvars_file.h"

namespace trailvex::savedvars::file {

Bytes::Bytes(const std::string& path) {
  std::ifstream in(std::filesystem::u8path(path), std::ios::binary);
  if (!in) throw std::system_error(ENOENT, std::generic_category(), "cannot open " + path);
  held_.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  if (in.bad()) throw std::system_error(EIO, std::generic_category(), "cannot read " + path);
  data_ = held_.data();
  size_ = held_.size();
}

Bytes::~Bytes() = default;

}  // namespace trailvex::savedvars::file
