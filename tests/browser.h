// A headless Chromium for the tests of the report page, driven over its
// DevTools pipe (--remote-debugging-pipe: JSON messages, each ended by a NUL
// byte, read by the browser on its fd 3 and written on its fd 4): one launch
// for many page views, each view a fresh tab that loads its address anew.
// Every wait is bounded; the destructor ends the browser (its process group)
// and reaps it. Not thread-safe: one thread uses a Browser.
#ifndef TAVRIN_TESTS_BROWSER_H_
#define TAVRIN_TESTS_BROWSER_H_

#include <sys/types.h>

#include <string>

#include "json_value.h"
#include "result.h"

class Browser {
 public:
  // Starts `binary` headless with its profile in `profileDir` (which must
  // exist; the browser's own output goes to "chromium.log" there). The
  // start is not awaited: the first Dom waits for the browser's answers.
  // An empty `binary` makes a Browser whose every Dom fails.
  Browser(const std::string& binary, const std::string& profileDir);
  ~Browser();
  Browser(const Browser&) = delete;
  Browser& operator=(const Browser&) = delete;

  // Opens `url` in a new tab and gives document.documentElement.outerHTML
  // (no doctype) once the document has loaded and an element carries
  // data-ready="1" — or, when none does, as it is a second after the load.
  // The tab is closed afterwards. Fails when the browser does not answer
  // within `timeoutSeconds`, cannot load the address or has ended. With
  // `leaveOutData` the text of the page's <script type="application/json">
  // blocks is left out (a campaign's page carries megabytes there).
  // `then`, script statements, runs once the page is ready, before its DOM
  // is taken (a click, as a person's would be).
  Result<std::string> Dom(const std::string& url, double timeoutSeconds = 60,
                          bool leaveOutData = false, const std::string& then = "");

 private:
  // Sends a command (to the tab of `session`, when given) and waits until
  // `deadline` for its answer's "result"; the events on the way are passed
  // over.
  Result<json::Value> Call(const std::string& method, json::Value params,
                           const std::string& session, double deadline);
  Status Send(const std::string& message, double deadline);
  // The next message; fails at `deadline` or when the browser has ended.
  Result<json::Value> Receive(double deadline);
  // The failure `what`, with the end of the browser's own output.
  Failure Fault(const std::string& what) const;

  std::string log_;
  pid_t pid_ = -1;
  int toBrowser_ = -1;    // its fd 3
  int fromBrowser_ = -1;  // its fd 4
  std::string pending_;   // read, not yet taken as messages
  size_t scanned_ = 0;    // bytes of pending_ known to hold no NUL
  long nextId_ = 0;
  std::string failure_;  // set once the browser is unusable
};

#endif  // TAVRIN_TESTS_BROWSER_H_
