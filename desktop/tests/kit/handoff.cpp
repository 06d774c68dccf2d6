// The address behind a hand-off file, as a browser would find it.
#include "kit/handoff.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <regex>

#include "kit/temp_dir.h"

namespace trailvex::testing {

namespace {

std::string unescaped(std::string text) {
  for (auto [from, to] : {std::pair{"&amp;", "&"}, {"&#39;", "'"}, {"&quot;", "\""}}) {
    // Each replacement is one character long, so at + 1 steps past it: "a&amp;b" becomes "a&b" and
    // the search goes on at "b".
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + 1))
      text.replace(at, std::string(from).size(), to);
  }
  return text;
}

}  // namespace

std::string handed_over(std::string handed) {
  while (!handed.empty() && (handed.back() == '\n' || handed.back() == '\r')) handed.pop_back();
  if (handed.rfind("file://", 0) == 0) handed = handed.substr(7);  // the app's are plain ASCII
  if (handed.rfind("http", 0) == 0) return handed;
  struct stat file {
  }, folder{};
  // A missing file is a normal answer here and fails no test, unlike a file without a redirect
  // further down.
  if (::stat(handed.c_str(), &file) != 0) return {};
  // EXPECT records a wrong mode and carries on, so the caller still gets the address.
  EXPECT_EQ(file.st_mode & 0777, 0600u) << handed;
  const std::string dir = handed.substr(0, handed.rfind('/'));
  EXPECT_EQ(::stat(dir.c_str(), &folder), 0);
  EXPECT_EQ(folder.st_mode & 0777, 0700u) << dir;
  std::smatch found;
  const std::string text = read_text(handed);
  static const std::regex REFRESH("http-equiv=refresh content=\"0;url=([^\"]+)\"");
  if (!std::regex_search(text, found, REFRESH)) {
    ADD_FAILURE() << "the hand-off file leads nowhere: " << text;
    return {};
  }
  return unescaped(found[1].str());
}

}  // namespace trailvex::testing
