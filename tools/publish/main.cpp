// trailvex-publish: the maker's tool. Makes the signing key, publishes signed builds into a
// build-source folder, and checks a published build exactly as the app does.
#include <iostream>
#include <regex>
#include <string>
#include <vector>

#include "publish.h"

namespace {

using namespace trailvex;

const char* const USAGE = R"(Usage:
  trailvex-publish keygen <private-key-file>
      Makes an Ed25519 key pair, writes the private key (PEM, mode 0600; an existing file is
      never overwritten) and prints the public key in the base64 form the app trusts.

  trailvex-publish build --key <file> --source <folder> --package <id>
                         [--version <text>] [--channel release|prerelease] [--edition <id>]
                         [--notes-file <file>] [--published <YYYY-MM-DDTHH:MM:SSZ>]
                         <addon folders... | app file>
      Writes <source>/<package>/manifest.json, manifest.sig and the archive, keeping the
      previous build's history. A build the app would refuse is refused with its reason.
      The notes file is a JSON list, or plain text with one note per line.

  trailvex-publish verify --source <folder or URL> --package <id> [--trust <public key>]...
      Checks the published build as the app does and prints its build id and file count.
      Without --trust, the keys built into this tool are used.

Exit status: 0 on success, 1 when the work fails, 2 for a usage error.
)";

struct UsageError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct Args {
  std::vector<std::pair<std::string, std::string>> options;
  std::vector<std::string> rest;
  std::string one(const std::string& name, bool required = false) const {
    std::string found;
    int count = 0;
    for (const auto& [key, value] : options)
      if (key == name) {
        found = value;
        ++count;
      }
    if (count > 1) throw UsageError("--" + name + " is given more than once");
    if (required && count == 0) throw UsageError("--" + name + " is required");
    return found;
  }
  std::vector<std::string> all(const std::string& name) const {
    std::vector<std::string> out;
    for (const auto& [key, value] : options)
      if (key == name) out.push_back(value);
    return out;
  }
};

Args parse(const std::vector<std::string>& words, const std::vector<std::string>& known) {
  Args args;
  for (size_t i = 0; i < words.size(); ++i) {
    const std::string& word = words[i];
    if (word.rfind("--", 0) != 0 || word == "--") {
      if (word != "--") args.rest.push_back(word);
      if (word == "--")
        for (++i; i < words.size(); ++i) args.rest.push_back(words[i]);
      continue;
    }
    std::string name = word.substr(2), value;
    const auto equals = name.find('=');
    if (equals != std::string::npos) {
      value = name.substr(equals + 1);
      name = name.substr(0, equals);
    } else {
      if (i + 1 >= words.size()) throw UsageError("--" + name + " needs a value");
      value = words[++i];
    }
    if (std::find(known.begin(), known.end(), name) == known.end())
      throw UsageError("unknown option --" + name);
    args.options.emplace_back(name, value);
  }
  return args;
}

ordered_json read_notes(const std::string& file) {
  const std::string text = read_file(file);
  if (const auto parsed = parse_json(text); parsed && parsed->is_array()) return *parsed;
  ordered_json notes = ordered_json::array();
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    start = end + 1;
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
    line.erase(0, line.find_first_not_of(" \t"));
    if (line.rfind("- ", 0) == 0 || line.rfind("* ", 0) == 0) line = line.substr(2);
    if (!line.empty()) notes.push_back(line);
  }
  return notes;
}

int keygen(const Args& args) {
  if (args.rest.size() != 1 || !args.options.empty())
    throw UsageError("keygen takes one private-key file");
  const auto key = publish::make_key();
  publish::write_private_key(args.rest[0], key);
  std::cout << key.public_key << "\n";
  return 0;
}

int build(const Args& args) {
  publish::BuildOptions options;
  options.package = args.one("package", true);
  options.version = args.one("version");
  options.channel = args.one("channel");
  options.edition = args.one("edition");
  options.published = args.one("published");
  if (!options.channel.empty() && options.channel != "release" && options.channel != "prerelease")
    throw UsageError("--channel is release or prerelease");
  if (!options.edition.empty() && edition_name(options.edition).empty())
    throw UsageError("--edition names no known edition: " + options.edition);
  static const std::regex when("^[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z$");
  if (!options.published.empty() && !std::regex_match(options.published, when))
    throw UsageError("--published must be YYYY-MM-DDTHH:MM:SSZ");
  if (const auto notes = args.one("notes-file"); !notes.empty()) options.notes = read_notes(notes);
  if (args.rest.empty()) throw UsageError("name the addon folders or the app file to publish");
  const auto key = publish::read_private_key(args.one("key", true));
  const std::filesystem::path source = args.one("source", true);
  if (!std::filesystem::is_directory(source))
    throw publish::PublishError("the source folder " + source.string() + " does not exist");
  std::vector<std::filesystem::path> inputs(args.rest.begin(), args.rest.end());
  const auto published =
      publish::publish_files(source, key, options, publish::collect(inputs, options.package));
  std::cout << "published " << options.package << " build "
            << published.manifest["build"].get<std::string>() << ": "
            << published.manifest["files"].size() << " files, "
            << published.manifest["zip"]["name"].get<std::string>() << "\n";
  return 0;
}

int verify(const Args& args) {
  const std::string source = args.one("source", true);
  const std::string package = args.one("package", true);
  if (!args.rest.empty()) throw UsageError("verify takes no further arguments");
  std::optional<std::vector<std::string>> keys;
  if (const auto trusted = args.all("trust"); !trusted.empty()) keys = trusted;
  const auto manifest = latest(source, package, keys);
  const auto files = download(source, manifest);
  std::cout << "build " << manifest["build"].get<std::string>() << ": " << files.size()
            << " files verified\n";
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> words(argv + 1, argv + argc);
  if (words.empty() || words[0] == "--help" || words[0] == "-h" || words[0] == "help") {
    std::cout << USAGE;
    return words.empty() ? 2 : 0;
  }
  const std::string command = words[0];
  words.erase(words.begin());
  try {
    if (command == "keygen") return keygen(parse(words, {}));
    if (command == "build")
      return build(parse(words, {"key", "source", "package", "version", "channel", "edition",
                                 "notes-file", "published"}));
    if (command == "verify") return verify(parse(words, {"source", "package", "trust"}));
    throw UsageError("unknown command " + command);
  } catch (const UsageError& error) {
    std::cerr << "trailvex-publish: " << error.what() << "\n(see trailvex-publish --help)\n";
    return 2;
  } catch (const std::exception& error) {
    std::cerr << "trailvex-publish: " << error.what() << "\n";
    return 1;
  }
}
