// GET /builds/<package>/<file>: the files of a build-source folder, with single byte ranges
// (206) for resumed downloads, and 401 for a members-only package without a member token.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "devserver.h"

namespace trailvex {

namespace {

// The relative parts of a request path; nothing when a part could leave the folder.
std::optional<std::vector<std::string>> path_parts(const std::string& path) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    std::string part = path.substr(start, end - start);
    if (part.empty() || part == "." || part == ".." ||
        part.find_first_of(std::string("\\\0:", 3)) != std::string::npos) {
      return std::nullopt;
    }
    parts.push_back(part);
    start = end + 1;
  }
  return parts;
}

struct Found {
  fs::path file;
  std::string package;  // the first folder under the root, after links are resolved
};

// The file under `root`, resolved through links, or nothing when it is not a regular file
// inside the folder.
std::optional<Found> inside(const fs::path& root, const std::vector<std::string>& parts) {
  std::error_code ec;
  fs::path base = fs::canonical(root, ec);
  if (ec) return std::nullopt;
  fs::path file = base;
  for (const auto& part : parts) file /= part;
  file = fs::canonical(file, ec);
  if (ec || !fs::is_regular_file(file, ec)) return std::nullopt;
  auto rel = file.lexically_relative(base);
  if (rel.empty() || *rel.begin() == "..") return std::nullopt;
  return Found{file, rel.begin()->string()};
}

struct Span {
  std::uint64_t first = 0, last = 0;  // inclusive
};

bool all_digits(const std::string& text) {
  if (text.empty() || text.size() > 18) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

enum class RangeKind { none, span, unsatisfiable };

// One "bytes=" range. Several ranges or a malformed header are ignored: the whole file is
// sent, as HTTP allows.
RangeKind read_range(const std::string& header, std::uint64_t size, Span& span) {
  const std::string PREFIX = "bytes=";
  if (header.compare(0, PREFIX.size(), PREFIX) != 0) return RangeKind::none;
  std::string range = header.substr(PREFIX.size());
  if (range.find(',') != std::string::npos) return RangeKind::none;
  std::size_t dash = range.find('-');
  if (dash == std::string::npos) return RangeKind::none;
  std::string a = range.substr(0, dash), b = range.substr(dash + 1);
  if (a.empty()) {
    if (!all_digits(b)) return RangeKind::none;
    std::uint64_t n = std::stoull(b);
    if (n == 0 || size == 0) return RangeKind::unsatisfiable;
    span = {n >= size ? 0 : size - n, size - 1};
    return RangeKind::span;
  }
  if (!all_digits(a) || (!b.empty() && !all_digits(b))) return RangeKind::none;
  std::uint64_t first = std::stoull(a);
  std::uint64_t last = b.empty() ? UINT64_MAX : std::stoull(b);
  if (last < first) return RangeKind::none;
  if (first >= size) return RangeKind::unsatisfiable;
  span = {first, std::min(last, size - 1)};
  return RangeKind::span;
}

std::string content_type(const fs::path& file) {
  std::string ext = file.extension().string();
  if (ext == ".json") return "application/json";
  if (ext == ".zip") return "application/zip";
  return "application/octet-stream";
}

// One open build file: its size and bytes come from the same open file, so a file replaced
// during a request (a publish swaps the whole folder) is served whole as it was opened.
class OpenFile {
 public:
  explicit OpenFile(const fs::path& file) : fd_(::open(file.c_str(), O_RDONLY | O_CLOEXEC)) {}
  ~OpenFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;
  // The size, or nothing when the file could not be opened as a regular file.
  std::optional<std::uint64_t> size() const {
    struct stat info {};
    if (fd_ < 0 || ::fstat(fd_, &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
    return static_cast<std::uint64_t>(info.st_size);
  }
  std::string read(std::uint64_t first, std::uint64_t count) const {
    std::string data(count, '\0');
    std::uint64_t done = 0;
    while (done < count) {
      const ssize_t n =
          ::pread(fd_, data.data() + done, count - done, static_cast<off_t>(first + done));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) throw std::runtime_error("could not read a build file");
      done += static_cast<std::uint64_t>(n);
    }
    return data;
  }

 private:
  int fd_;
};

// The 401 code for a caller who may not have a members-only package's files, or nothing.
std::optional<std::string> refusal(const httplib::Request& req, DevServer& dev,
                                   const std::string& package) {
  if (!dev.options.members_only.count(package)) return std::nullopt;
  Caller caller = dev.tokens.identify(req);
  if (caller.state != TokenState::valid) return refusal_code(caller);
  if (!caller.holder.member) return "not_member";
  return std::nullopt;
}

void serve(const httplib::Request& req, httplib::Response& res, DevServer& dev) {
  auto parts = path_parts(req.matches[1]);
  if (!parts) return send_json(res, 404, {{"error", "not_found"}});
  // Both the package asked for and the one a link leads to must be open to the caller.
  if (auto refused = refusal(req, dev, parts->front())) {
    return send_json(res, 401, {{"error", *refused}});
  }
  auto found = dev.options.builds ? inside(*dev.options.builds, *parts) : std::nullopt;
  if (!found) return send_json(res, 404, {{"error", "not_found"}});
  if (auto refused = refusal(req, dev, found->package)) {
    return send_json(res, 401, {{"error", *refused}});
  }
  const fs::path* file = &found->file;
  const OpenFile open(*file);
  const auto known = open.size();
  if (!known) return send_json(res, 404, {{"error", "not_found"}});
  const std::uint64_t size = *known;

  res.set_header("Accept-Ranges", "bytes");
  res.set_header("Cache-Control", "no-store");
  Span span;
  switch (read_range(req.get_header_value("Range"), size, span)) {
    case RangeKind::unsatisfiable:
      res.set_header("Content-Range", "bytes */" + std::to_string(size));
      return send_json(res, 416, {{"error", "range_not_satisfiable"}});
    case RangeKind::span:
      res.status = 206;
      res.set_header("Content-Range", "bytes " + std::to_string(span.first) + "-" +
                                          std::to_string(span.last) + "/" + std::to_string(size));
      res.set_content(open.read(span.first, span.last - span.first + 1), content_type(*file));
      return;
    case RangeKind::none:
      res.status = 200;
      res.set_content(open.read(0, size), content_type(*file));
      return;
  }
}

}  // namespace

void add_build_routes(httplib::Server& server, DevServer& dev) {
  server.Get(R"(/builds/(.+))",
             [&dev](const httplib::Request& req, httplib::Response& res) { serve(req, res, dev); });
}

}  // namespace trailvex
