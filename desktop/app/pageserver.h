// The page served to the player's own browser on 127.0.0.1: the window's stand-in where the
// app has no web view (Windows, and Linux when WebKit cannot start or the player chose the
// browser). The same page and the same bridge as the window's, over HTTP:
//
//   GET  /launch/<secret>   a one-time address the app opens in the browser, valid for
//                           LAUNCH_WITHIN seconds: a small page that hands the session to the
//                           page's script in the tab's session storage and replaces its own
//                           address with "/" (the secret is then spent)
//   GET  /                  the page (ui.html, no secret in it)
//   POST /api/<method>      a bridge call, with the session in the X-Trailvex-Session header:
//                           a JSON array of arguments in, the method's answer as JSON out
//                           (200); a failure is {"error": text} with 500, a name outside the
//                           table 404, a body that is no JSON array 400
//
// Who may use it. Every web page the player visits and every other user of the computer can
// reach 127.0.0.1, so: no call is answered without the session (403, no detail), which only a
// launch address gives, and which lives in the page's own origin only: no cookie, which every
// server on 127.0.0.1 would be sent and could overwrite. A Host other than 127.0.0.1:<port>
// gets 421 (a name made to point at 127.0.0.1); a POST whose Origin is not the page's own
// gets 403 (another site's form or script). Secrets are 32 random bytes, compared in constant
// time and never logged. A launch address used a second time means someone else raced the
// browser to it: the session is then replaced, so whoever took it holds one that no longer
// works. Connections from another user's programs (or whose owner the system cannot tell) are
// closed unanswered at their accept, whatever they carry. A call that carried the session
// keeps its connection open for the page's next poll, and no flood of connections without it
// can push that connection out.
//
// Threads: any. The server keeps nothing per page; every answer is computed from the bridge.
// Quick methods are answered on the server's thread, the others on a thread of their own
// each, as the window's bridge does (a folder picker holds its call until the player closes
// it).
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "shell.h"

namespace trailvex {

class PageServer {
 public:
  // Seconds a launch address stays valid; the browser follows it within moments.
  static constexpr double LAUNCH_WITHIN = 120;

  struct Setup {
    std::function<std::string()> html;  // the page, asked for at each GET / (may throw)
    Bridge bridge;
    double launch_within = LAUNCH_WITHIN;
  };

  explicit PageServer(Setup setup);
  // Stops serving, then waits for the bridge calls still running.
  ~PageServer();
  PageServer(const PageServer&) = delete;
  PageServer& operator=(const PageServer&) = delete;

  // A new one-time address of the page, "http://127.0.0.1:<port>/launch/<64 hex digits>";
  // the hand-off file that leads a browser to it (desktop.h) is removed at its use.
  // Serving starts at the first call and lasts as long as the object. Throws Error
  // (code "listener") when no port can be had on 127.0.0.1.
  std::string launch_address();
  // The port served; 0 before the first launch address.
  int port() const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace trailvex
