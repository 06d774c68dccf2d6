// trailvex-publish: the maker's tool. Makes the signing key, publishes signed
// builds into a build-source folder, and checks a published build exactly as
// the app does.
#include <algorithm>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include "publish.h"
#include "publish_apt.h"

namespace {

using namespace trailvex;

// Printed whole by main and read by no code here, so an option added to a command has to be
// entered by hand both in this text and in the list of known names that main passes to parse.
const char* const USAGE = R"(Usage:
  trailvex-publish keygen <private-key-file>
      Makes an Ed25519 key pair, writes the private key (PEM, mode 0600; an existing file is
      never overwritten) and prints the public key in the base64 form the app trusts.

  trailvex-publish public-key <private-key-file>
      Prints the public key of an existing key file.

  trailvex-publish packages
      Lists the package ids and the addon folders each one owns.

  trailvex-publish build --key <file> --source <folder> --package <id>
                         [--version <text>] [--channel release|prerelease] [--edition <id>]
                         [--notes-file <file>] [--published <YYYY-MM-DDTHH:MM:SSZ>]
                         [--expires <YYYY-MM-DDTHH:MM:SSZ>]
                         [--trust <public key>]... <addon folders... | app file>
      Writes <source>/<package>/manifest.json, manifest.sig and the archive, keeping the
      previous build's history and archive. Players see the old build or the new one, never
      a mix. A build the app would refuse is refused with its reason, and so are a key the
      app does not trust (the keys built into this tool, or those given with --trust, or
      the key that signed the build published now), files holding a private key, names
      Windows cannot hold and a publication time before the build published now.
      The companion build is the Windows app program versions\<build>\trailvex.exe of the
      Trailvex folder scripts/package-windows built; its build id and publication time are
      the ones the program carries (a --published that differs is refused), and any other
      file (the launcher beside it, this tool, a developer copy) is refused.
      Dot-files, dot-folders and editor backups (*~, *.swp, *.swo, *.bak) are left out and
      listed. The notes file is a JSON list, or plain text with one note per line.
      The manifest expires 30 days after publishing unless --expires says when: players'
      apps install nothing from a manifest past its expiry (a source frozen on an old build),
      so publish or refresh before then.

  trailvex-publish refresh --key <file> --source <folder> --package <id>
                           [--expires <YYYY-MM-DDTHH:MM:SSZ>] [--trust <public key>]...
      Signs the build published now again with a new expiry (30 days from now unless
      --expires says when) and nothing else changed; its archives stay.

  trailvex-publish verify --source <folder or URL> --package <id> [--trust <public key>]...
                          [--token-file <file>]
      Checks the published build as the app does and prints its build id, version, expiry
      and file count; fails when the manifest has expired, and for the Windows app build
      (companion) when its file is not the app program whose stamp the manifest names. Without --trust, the keys built into this tool are used. A members-only source
      needs a sign-in token: put it in a file (or give - to read it from standard input).

  trailvex-publish apt-keygen <private-key-file> [--name <user id>]
      Makes the OpenPGP key that signs the apt repository (Ed25519, a key of its own, not the
      builds' key), writes its secret half armored (mode 0600; an existing file is never
      overwritten) and prints its public half, the key scripts/package --apt-key takes.

  trailvex-publish apt-public-key <private-key-file>
      Prints the public half of an existing repository key.

  trailvex-publish apt --key <file> --repository <folder> [--suite <name>] <package.deb>...
      Publishes Debian packages into an apt repository (made when missing): the packages go
      into pool/, then dists/<suite>/ (default "stable") with Packages, Release, InRelease
      and Release.gpg, signed with the key, takes the place of the suite published now in
      one step, so apt reads the old repository or the new one, never a mix. The previous
      version of each package stays for players still downloading it; older ones go. Refused:
      a version older than the one published now, the same version with other contents, a
      key file others can read or that lies inside the repository, and a trailvex package
      that subscribes to no repository, to another suite or with another key than this
      repository's (rebuild it with scripts/package --apt-source and --apt-key). Needs
      apt-ftparchive (apt-utils), gpg and gpgv.

Exit status: 0 on success, 1 when the work fails, 2 for a usage error.
)";

// Marks a mistake in the command line itself. main catches it apart from other exceptions and
// turns it into exit status 2 with a pointer to --help, where a failure of the work gives 1.
struct UsageError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The words after the command name, split by parse into named options and positional words. Both
// lists keep the order of the command line.
struct Args {
  // A list of pairs rather than a map, so repeats survive: one() needs them to refuse a doubled
  // option, and all() to collect every --trust.
  std::vector<std::pair<std::string, std::string>> options;
  std::vector<std::string> rest;
  // Gives the value of an option that may appear at most once. An absent option comes back as
  // empty text, just as "--version=" does, and callers treat empty as not given. With `required`
  // set, absence throws instead.
  std::string one(const std::string& name, bool required = false) const {
    std::string found;
    int count = 0;
    for (const auto& [key, value] : options)
      if (key == name) {
        found = value;
        ++count;
      }
    // Counting the matches instead of stopping at the first makes two --key options an error
    // rather than a silent choice between them.
    if (count > 1) throw UsageError("--" + name + " is given more than once");
    if (required && count == 0) throw UsageError("--" + name + " is required");
    return found;
  }
  // Collects the values of a repeatable option in the order given. No match gives an empty list,
  // which trusted_keys takes as the sign to use the built-in keys.
  std::vector<std::string> all(const std::string& name) const {
    std::vector<std::string> out;
    for (const auto& [key, value] : options)
      if (key == name) out.push_back(value);
    return out;
  }
};

// Splits the words after the command in one pass. Names in `known` carry no dashes. "--suite=beta"
// and "--suite beta" both give the pair (suite, beta), and options and positional words may be
// mixed freely. Whether an option is repeated or missing is left to Args::one.
Args parse(const std::vector<std::string>& words, const std::vector<std::string>& known) {
  Args args;
  for (size_t i = 0; i < words.size(); ++i) {
    const std::string& word = words[i];
    // rfind with position 0 only asks whether the word starts with "--". A word with a single
    // dash, or "-" alone, therefore counts as positional.
    if (word.rfind("--", 0) != 0 || word == "--") {
      if (word != "--") args.rest.push_back(word);
      // A bare "--" ends the options: what follows is taken as it stands, so a file whose name
      // starts with "--" can still be named. The inner loop uses up `i`, which also ends the outer
      // one.
      if (word == "--")
        for (++i; i < words.size(); ++i) args.rest.push_back(words[i]);
      continue;
    }
    std::string name = word.substr(2), value;
    // Only the first "=" separates, so "--name=a=b" gives the name "name" and the value "a=b".
    const auto equals = name.find('=');
    if (equals != std::string::npos) {
      // The value has to be copied out before the next line cuts it off `name`.
      value = name.substr(equals + 1);
      name = name.substr(0, equals);
    }
    // Checked before a value is looked for, so a mistyped last option is reported as unknown and
    // not as lacking a value.
    if (std::find(known.begin(), known.end(), name) == known.end())
      throw UsageError("unknown option --" + name);
    // Tests for the "=" and not for an empty value: "--name=" stands for empty text and must not
    // swallow the next word.
    if (equals == std::string::npos) {
      if (i + 1 >= words.size()) throw UsageError("--" + name + " needs a value");
      // Advancing `i` here keeps the value from being read again as a word of its own. The next
      // word is taken whatever it looks like, which lets "--token-file -" work.
      value = words[++i];
    }
    args.options.emplace_back(name, value);
  }
  return args;
}

// Turns the notes file into a JSON list. A JSON array is returned unchanged; anything else,
// including JSON of another kind, is split into lines with one note for each line that is not
// blank.
ordered_json read_notes(const std::string& file) {
  const std::string text = read_file(file);
  // Looks at the whole text before either form is read, so a key is refused in JSON and in plain
  // text alike. The message names the file and not what it holds.
  if (publish::holds_private_key(text))
    throw publish::PublishError("refusing the notes file " + file + ": it holds a private key");
  if (const auto parsed = parse_json(text); parsed && parsed->is_array()) return *parsed;
  ordered_json notes = ordered_json::array();
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    // The last line may lack a newline. For "a\nb" the passes take 0 to 1 and then 2 to 3, after
    // which `start` is 4, past the size of 3, and the loop ends.
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    start = end + 1;
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
    // On a line with nothing but tabs the search finds no position, and erasing up to npos empties
    // the line, so it is dropped below.
    line.erase(0, line.find_first_not_of(" \t"));
    // Removes one list marker, so "- Faster start" and "* Faster start" both become "Faster
    // start". It must follow the trimming, or an indented marker would be missed.
    if (line.rfind("- ", 0) == 0 || line.rfind("* ", 0) == 0) line = line.substr(2);
    if (!line.empty()) notes.push_back(line);
  }
  return notes;
}

// The key file is written before anything is printed, so a write that throws never leaves a public
// key on the screen without its private half on disk. Only the public half goes to stdout.
int keygen(const Args& args) {
  if (args.rest.size() != 1 || !args.options.empty())
    throw UsageError("keygen takes one private-key file");
  const auto key = publish::make_key();
  publish::write_private_key(args.rest[0], key);
  std::cout << key.public_key << "\n";
  return 0;
}

// Derives nothing itself: reading the private key file yields the same key type as make_key, with
// the public half in it.
int public_key(const Args& args) {
  if (args.rest.size() != 1 || !args.options.empty())
    throw UsageError("public-key takes one private-key file");
  std::cout << publish::read_private_key(args.rest[0]).public_key << "\n";
  return 0;
}

// Lists the ids from two tables: addon packages with their folders, then the packages that consist
// of one app file.
int packages(const Args& args) {
  if (!args.rest.empty() || !args.options.empty()) throw UsageError("packages takes no arguments");
  for (const auto& [id, package] : PACKAGES) {
    std::cout << id << ":";
    for (const auto& folder : package.folders) std::cout << " " << folder;
    std::cout << "\n";
  }
  for (const auto& [id, file] : APP_FILES) std::cout << id << ": the app file " << file << "\n";
  return 0;
}

// The --trust keys, each checked to be a public key (never echoed: a pasted
// secret must not reach the screen); the built-in keys when none are given.
std::vector<std::string> trusted_keys(const Args& args) {
  // Any --trust given replaces the built-in list rather than adding to it, so someone who wants
  // both has to name the built-in keys too.
  const auto given = args.all("trust");
  for (const auto& key : given)
    if (!publish::is_public_key(key))
      throw UsageError(
          "a --trust value is not a public key (the 44-character "
          "base64 text that "
          "keygen and public-key print)");
  return given.empty() ? TRUSTED_KEYS : given;
}

// Checks the form of the options before it reads the key or calls publish_files, so a badly
// written command stops with nothing published. Options that are absent stay empty, and the checks
// below pass over them.
int build(const Args& args) {
  publish::BuildOptions options;
  options.package = args.one("package", true);
  options.version = args.one("version");
  options.channel = args.one("channel");
  options.edition = args.one("edition");
  options.published = args.one("published");
  options.expires = args.one("expires");
  if (!options.expires.empty() && !publish::valid_time(options.expires))
    throw UsageError("--expires must be a real moment written YYYY-MM-DDTHH:MM:SSZ");
  if (!options.channel.empty() && options.channel != "release" && options.channel != "prerelease")
    throw UsageError("--channel is release or prerelease");
  // edition_name answers with empty text for an id it does not know, which is what this test
  // relies on.
  if (!options.edition.empty() && edition_name(options.edition).empty())
    throw UsageError("--edition names no known edition: " + options.edition);
  if (!options.published.empty() && !publish::valid_time(options.published))
    throw UsageError("--published must be a real moment written YYYY-MM-DDTHH:MM:SSZ");
  options.trusted = trusted_keys(args);
  if (const auto notes = args.one("notes-file"); !notes.empty()) options.notes = read_notes(notes);
  if (args.rest.empty()) throw UsageError("name the addon folders or the app file to publish");
  // The key is read only once the option values have passed, and before the input files are
  // collected.
  const auto key = publish::read_private_key(args.one("key", true));
  const std::filesystem::path source = args.one("source", true);
  // The source folder has to exist already, so a mistyped path stops here. This counts as failed
  // work and not as a usage error.
  if (!std::filesystem::is_directory(source))
    throw publish::PublishError("the source folder " + source.string() + " does not exist");
  std::vector<std::filesystem::path> inputs(args.rest.begin(), args.rest.end());
  const auto collected = publish::collect(inputs, options.package, source);
  // Printed before publishing, so the maker sees which files were left out even when the next step
  // throws.
  for (const auto& path : collected.skipped) std::cout << "skipped " << path << "\n";
  const auto published = publish::publish_files(source, key, options, collected.files);
  for (const auto& notice : published.notices) std::cout << "note: " << notice << "\n";
  // The summary comes from the manifest that was returned and not from the options, so it shows
  // the build id and archive name actually published.
  std::cout << "published " << options.package << " build "
            << published.manifest["build"].get<std::string>() << ": "
            << published.manifest["files"].size() << " files, "
            << published.manifest["zip"]["name"].get<std::string>() << "\n";
  return 0;
}

// Takes no positional words, because the files stay as they are and only the expiry changes. An
// empty `expires` is passed on to refresh_build, which covers the case where none was given.
int refresh(const Args& args) {
  const std::string package = args.one("package", true);
  const std::string expires = args.one("expires");
  if (!expires.empty() && !publish::valid_time(expires))
    throw UsageError("--expires must be a real moment written YYYY-MM-DDTHH:MM:SSZ");
  if (!args.rest.empty()) throw UsageError("refresh takes no further arguments");
  const auto trusted = trusted_keys(args);
  const auto key = publish::read_private_key(args.one("key", true));
  const std::filesystem::path source = args.one("source", true);
  if (!std::filesystem::is_directory(source))
    throw publish::PublishError("the source folder " + source.string() + " does not exist");
  const auto refreshed = publish::refresh_build(source, package, key, expires, trusted);
  for (const auto& notice : refreshed.notices) std::cout << "note: " << notice << "\n";
  std::cout << "refreshed " << package << " build "
            << refreshed.manifest["build"].get<std::string>() << ": expires "
            << refreshed.manifest["expires"].get<std::string>() << "\n";
  return 0;
}

// Fetches the manifest, then the files it names, then checks the app program's stamp and last the
// expiry. Failures in the earlier steps throw; an expired manifest is reported after the normal
// summary, through the return value.
int verify(const Args& args) {
  const std::string source = args.one("source", true);
  const std::string package = args.one("package", true);
  if (!args.rest.empty()) throw UsageError("verify takes no further arguments");
  const std::vector<std::string> keys = trusted_keys(args);
  // Stays unset without --token-file, which keeps "no token" distinct from an empty one.
  std::optional<std::string> token;
  if (const auto file = args.one("token-file"); !file.empty()) {
    std::string text;
    if (file == "-") {
      // Reads standard input to its end, not just one line.
      text.assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
    } else {
      text = read_file(file);
    }
    // Strips the white space around the token, such as the newline an editor adds. For " abc\n"
    // this leaves "abc\n"; the next line finds the last wanted character at 2 and erases from 3,
    // leaving "abc".
    text.erase(0, text.find_first_not_of(" \t\r\n"));
    text.erase(text.find_last_not_of(" \t\r\n") + 1);
    // An empty file is refused rather than treated as no token, since the user clearly meant to
    // send one.
    if (text.empty()) throw UsageError("the token file is empty");
    token = text;
  }
  // The manifest has to come first: download works from it, and the checks below compare against
  // it.
  const auto manifest = release::latest(source, package, keys, token);
  const auto files = release::download(source, manifest, token);
  if (package == release::APP) {
    // The program must be the app build the manifest names, as players' apps check it.
    const image::Stamp stamp = publish::app_program_stamp(files.at(app_file(package)));
    // A manifest without a publication time is compared as empty text, so it matches only a stamp
    // whose time is empty too.
    if (stamp.build != manifest.build || stamp.published != manifest.published.value_or(""))
      throw publish::PublishError(
          "the published program carries build " + stamp.build + ", published " + stamp.published +
          ", but the manifest names build " + manifest.build + ", published " +
          manifest.published.value_or("(none)") +
          "; players' apps refuse it: publish the program again with this tool");
  }
  std::cout << "build " << manifest.build;
  if (manifest.version) std::cout << ", version " << *manifest.version;
  std::cout << ", expires " << manifest.expires.value_or("never (no expiry in the manifest)");
  std::cout << ": " << files.size() << " files verified\n";
  // Compares text, which gives the order of time because the form has a fixed width, runs from
  // year to second and ends in Z. Both sides must keep that form. An expiry equal to the present
  // moment already counts as expired.
  if (manifest.expires && *manifest.expires <= publish::now_text()) {
    std::cerr << "trailvex-publish: the manifest expired at " << *manifest.expires
              << "; players install nothing from it until it is refreshed "
                 "(trailvex-publish refresh)\n";
    // The files did verify, but the status still has to tell a calling script that this build
    // cannot be installed.
    return 1;
  }
  return 0;
}

int apt_keygen(const Args& args) {
  if (args.rest.size() != 1) throw UsageError("apt-keygen takes one private-key file");
  std::string name = args.one("name");
  if (name.empty()) name = publish::apt::KEY_NAME;
  // Printed just as make_key returns it, with no newline added, unlike the one-line key that
  // keygen prints.
  std::cout << publish::apt::make_key(args.rest[0], name);
  return 0;
}

int apt_public_key(const Args& args) {
  if (args.rest.size() != 1 || !args.options.empty())
    throw UsageError("apt-public-key takes one private-key file");
  std::cout << publish::apt::public_key(args.rest[0]);
  return 0;
}

// Gathers the options and leaves the work to publish::apt::publish, then reports what that removed
// and listed. All messages come after the call, so a refusal prints none of them.
int apt(const Args& args) {
  publish::apt::Options options;
  options.key = args.one("key", true);
  options.repository = args.one("repository", true);
  // Assigned only when given, so that the default in Options survives an absent --suite.
  if (const auto suite = args.one("suite"); !suite.empty()) options.suite = suite;
  if (args.rest.empty()) throw UsageError("name the .deb files to publish");
  options.packages.assign(args.rest.begin(), args.rest.end());
  const auto published = publish::apt::publish(options);
  for (const auto& removed : published.removed) std::cout << "removed " << removed << "\n";
  for (const auto& listed : published.listed) std::cout << "listed " << listed << "\n";
  std::cout << "published " << (options.repository / "dists" / options.suite).string() << "\n";
  return 0;
}

}  // namespace

// Picks the command, hands the remaining words to parse with the option names that command
// accepts, and turns the outcome into the exit status: 0, 1 or 2.
int main(int argc, char** argv) {
  std::vector<std::string> words(argv + 1, argv + argc);
  const auto asks_help = [](const std::string& word) { return word == "--help" || word == "-h"; };
  // The test for no words must come first, as words[0] needs one. Help is looked for among all the
  // words before any parsing, so "build --help" works without the required options.
  if (words.empty() || words[0] == "help" || std::any_of(words.begin(), words.end(), asks_help)) {
    std::cout << USAGE;
    // The same text is printed either way, but running the tool with no command at all is a usage
    // error.
    return words.empty() ? 2 : 0;
  }
  const std::string command = words[0];
  // Leaves only the arguments for parse. The command was copied above because this removes the
  // word it came from.
  words.erase(words.begin());
  try {
    if (command == "keygen") return keygen(parse(words, {}));
    if (command == "public-key") return public_key(parse(words, {}));
    if (command == "packages") return packages(parse(words, {}));
    // An option missing from this list is refused by parse, even if build() asks for it.
    if (command == "build")
      return build(parse(words, {"key", "source", "package", "version", "channel", "edition",
                                 "notes-file", "published", "expires", "trust"}));
    if (command == "refresh")
      return refresh(parse(words, {"key", "source", "package", "expires", "trust"}));
    if (command == "verify")
      return verify(parse(words, {"source", "package", "trust", "token-file"}));
    if (command == "apt-keygen") return apt_keygen(parse(words, {"name"}));
    if (command == "apt-public-key") return apt_public_key(parse(words, {}));
    if (command == "apt") return apt(parse(words, {"key", "repository", "suite"}));
    // Thrown inside the try block so that it ends like other usage errors, with the hint and
    // status 2.
    throw UsageError("unknown command " + command);
  } catch (const UsageError& error) {
    // This handler has to stand before the one for std::exception, which would also match a
    // UsageError and return 1.
    std::cerr << "trailvex-publish: " << error.what() << "\n(see trailvex-publish --help)\n";
    return 2;
  } catch (const std::exception& error) {
    std::cerr << "trailvex-publish: " << error.what() << "\n";
    return 1;
  }
}
