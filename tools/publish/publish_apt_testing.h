// The apt publish's readers of text that comes from outside the tool: the control paragraphs of
// a package (what dpkg-deb reads of it, the source entry it carries) and of the published
// indexes, and gpg's listing of a key or keyring. Only publish_apt.cpp and the tests call them.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace trailvex::publish::apt {

// One paragraph of a Debian control file: its fields by name, and its text.
struct Stanza {
  std::map<std::string, std::string> fields;
  std::string text;  // ends with a line break, no blank line
  std::string field(const std::string& name) const {
    const auto it = fields.find(name);
    return it == fields.end() ? std::string() : it->second;
  }
};

// The paragraphs of a control text, split at its blank lines. A field's value is what follows
// its name's colon, leading blanks removed; continuation lines and lines without a colon count
// only in the text; a field given twice keeps its last value.
std::vector<Stanza> stanzas(const std::string& text);

// The fingerprints of the primary keys in a gpg listing (--with-colons), whose key lines start
// with `kind` ("pub:" or "sec:"); each is followed by its fingerprint line.
std::vector<std::string> primary_keys(const std::string& listing, const std::string& kind);

}  // namespace trailvex::publish::apt
