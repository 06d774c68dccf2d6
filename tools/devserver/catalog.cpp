// GET /catalog: the packages an account sees, per token.
//
// The catalog file is either one answer for everybody ({"packages": [...]}) or answers per
// kind of caller: {"member": {...}, "guest": {...}, "anonymous": {...}}, where "guest" is a
// signed-in player who is not a member and "anonymous" (falling back to "guest") a caller
// without a token. It is read at every request, so a test or a demo may change it while the
// server runs. Without a file the answer is made from the app's registry, with the
// --members-only packages locked for everybody but members.
#include "devserver.h"
#include "release_registry.h"
#include "system.h"
#include "system_json.h"

namespace trailvex {

namespace {

enum class Audience { member, guest, anonymous };

Audience audience_of(const Caller& caller) {
  if (caller.state != TokenState::valid) return Audience::anonymous;
  return caller.holder.member ? Audience::member : Audience::guest;
}

ordered_json from_registry(const DevOptions& options, Audience audience) {
  ordered_json packages = ordered_json::array();
  int order = 0;
  for (const auto& [id, package] : PACKAGES) {
    ordered_json item = {{"id", id},
                         {"name", package.name},
                         {"game", package.game},
                         {"about", package.about},
                         {"needs", package.needs},
                         {"order", order++}};
    if (options.members_only.count(id) && audience != Audience::member) {
      item["status"] = "locked";
      item["unlock"] = {
          {"kind", "member"},
          {"text", audience == Audience::anonymous
                       ? "For Velkarn members. Sign in with Discord to install this."
                       : "For Velkarn members. This Discord account is not a member."}};
    } else {
      item["status"] = "installable";
    }
    packages.push_back(item);
  }
  order = 0;
  for (const auto& [id, coming] : COMING) {
    packages.push_back({{"id", id},
                        {"name", coming.name},
                        {"game", coming.game},
                        {"about", coming.about},
                        {"needs", ordered_json::array()},
                        {"order", 100 + order++},
                        {"status", "locked"},
                        {"unlock", {{"kind", "coming"}, {"text", coming.about}}}});
  }
  return {{"packages", packages}, {"channel", "dev"}};
}

ordered_json from_file(const fs::path& path, Audience audience) {
  std::string text = read_file(path);
  auto parsed = parse_json(text);
  if (!parsed || !parsed->is_object())
    throw std::runtime_error("the catalog file is not a JSON object");
  if (parsed->contains("packages")) return *parsed;
  const char* key = audience == Audience::member ? "member" : "guest";
  if (audience == Audience::anonymous && parsed->contains("anonymous")) key = "anonymous";
  if (!parsed->contains(key))
    throw std::runtime_error(std::string("the catalog file has no ") + key);
  return (*parsed)[key];
}

}  // namespace

ordered_json catalog_for(const DevOptions& options, const Caller& caller) {
  Audience audience = audience_of(caller);
  ordered_json answer =
      options.catalog ? from_file(*options.catalog, audience) : from_registry(options, audience);
  if (!answer.is_object() || !answer.contains("packages") || !answer["packages"].is_array()) {
    throw std::runtime_error("a catalog answer in the catalog file has no package list");
  }
  if (!answer.contains("account")) {
    answer["account"] =
        audience == Audience::anonymous
            ? ordered_json(nullptr)
            : ordered_json{{"member", caller.holder.member}, {"display_name", caller.holder.name}};
  }
  return answer;
}

void add_catalog_routes(httplib::Server& server, DevServer& dev) {
  server.Get("/catalog", [&dev](const httplib::Request& req, httplib::Response& res) {
    Caller caller = dev.tokens.identify(req);
    if (caller.state == TokenState::unknown || caller.state == TokenState::expired) {
      return send_json(res, 401, {{"error", refusal_code(caller)}});
    }
    ordered_json answer;
    try {
      answer = catalog_for(dev.options, caller);
    } catch (const std::exception& e) {
      log_out(std::string("catalog: ") + e.what());
      return send_json(res, 500, {{"error", "catalog_unavailable"}});
    }
    send_json(res, 200, answer);
  });
}

}  // namespace trailvex
