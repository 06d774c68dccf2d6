// Fuzzes the apt publish's readers of text from outside the tool: control paragraphs (what
// dpkg-deb reads of a package, the source entry a package carries, a published Packages index)
// and gpg's colon listing of a keyring a package carries.
// - every paragraph's text is its lines, each ending with a line break, none blank; field names
//   hold no colon and values start with no blank;
// - the paragraphs' texts, joined by blank lines, read back as the same paragraphs;
// - each fingerprint of a listing holds no colon, and there are no more than key lines.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "publish_apt_testing.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace trailvex::publish::apt;
  const std::string text(reinterpret_cast<const char*>(data), size);
  const std::vector<Stanza> read = stanzas(text);
  std::string joined;
  for (const Stanza& stanza : read) {
    if (stanza.text.empty() || stanza.text.back() != '\n' || stanza.text.front() == '\n' ||
        stanza.text.find("\n\n") != std::string::npos)
      std::abort();
    for (const auto& [name, value] : stanza.fields) {
      if (name.find(':') != std::string::npos || name.find('\n') != std::string::npos) std::abort();
      if (!name.empty() && (name[0] == ' ' || name[0] == '\t')) std::abort();
      if (!value.empty() && (value[0] == ' ' || value[0] == '\t')) std::abort();
    }
    joined += (joined.empty() ? "" : "\n") + stanza.text;
  }
  const std::vector<Stanza> again = stanzas(joined);
  if (again.size() != read.size()) std::abort();
  for (std::size_t i = 0; i < read.size(); ++i)
    if (again[i].text != read[i].text || again[i].fields != read[i].fields) std::abort();

  for (const char* kind : {"pub:", "sec:"}) {
    std::size_t keys = 0;
    for (std::size_t at = 0; at < text.size();) {
      if (text.compare(at, 4, kind) == 0) ++keys;
      const auto end = text.find('\n', at);
      at = end == std::string::npos ? text.size() : end + 1;
    }
    const std::vector<std::string> found = primary_keys(text, kind);
    if (found.size() > keys) std::abort();
    for (const std::string& fingerprint : found)
      if (fingerprint.find(':') != std::string::npos) std::abort();
  }
  return 0;
}
