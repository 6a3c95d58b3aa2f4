#!/usr/bin/env python3
"""What a person sees of status pages in headless Chromium.

  browser_check.py URL...

Loads each URL in one browser, driven over the DevTools protocol on a pipe
(--remote-debugging-pipe: file descriptors 3 and 4, messages ended by a
NUL byte), and prints one JSON document:

  {"status": "ok", "pages": [{"url", "title", "text", "injected",
                              "script_ran", "dialogs"}, ...]}
  {"status": "unavailable", "reason": ...}  the browser cannot run here
  {"status": "error", "reason": ...}        it ran, but a page failed

"text" is the rendered text (innerText: what is laid out, not the markup);
"injected" counts elements whose id starts with "injected", which only
markup smuggled in through page contents would carry; "script_ran" is the
value a smuggled script would leave in window.injected (null when none
ran); "dialogs" counts alert/confirm/prompt boxes the page opened.
"""

import json
import os
import select
import shutil
import subprocess
import sys
import tempfile
import time

CHROMIUM = "/usr/bin/chromium"
# Flags that let the browser run as root in a container with no display,
# no GPU and no network beyond loopback.
FLAGS = ["--headless", "--no-sandbox", "--disable-gpu", "--disable-quic",
         "--no-first-run", "--disable-background-networking",
         "--disable-component-update", "--disable-sync",
         "--remote-debugging-pipe"]
START_SECONDS = 60
PAGE_SECONDS = 30

PROBE = """JSON.stringify({
  title: document.title,
  text: document.body ? document.body.innerText : "",
  injected: document.querySelectorAll("[id^=injected]").length,
  script_ran: window.injected === undefined ? null : String(window.injected)
})"""


class Unavailable(Exception):
    pass


class Browser:
    def __init__(self, profile, log):
        to_browser_r, self.to_browser = os.pipe()
        self.from_browser, from_browser_w = os.pipe()

        def wire_pipes():
            # The browser reads commands on 3 and answers on 4. Duplicates
            # first, so that neither pipe end is overwritten by the other;
            # every other descriptor of ours is close-on-exec already.
            read_end, write_end = os.dup(to_browser_r), os.dup(from_browser_w)
            os.dup2(read_end, 3)
            os.dup2(write_end, 4)

        try:
            self.process = subprocess.Popen(
                [CHROMIUM] + FLAGS + ["--user-data-dir=" + profile,
                                      "about:blank"],
                stdin=subprocess.DEVNULL, stdout=log, stderr=log,
                preexec_fn=wire_pipes, close_fds=False)
        except OSError as e:
            raise Unavailable("cannot start %s: %s" % (CHROMIUM, e))
        finally:
            os.close(to_browser_r)
            os.close(from_browser_w)
        self.buffer = b""
        self.next_id = 0
        self.events = []

    def send(self, method, params=None, session=None):
        self.next_id += 1
        message = {"id": self.next_id, "method": method,
                   "params": params or {}}
        if session:
            message["sessionId"] = session
        os.write(self.to_browser, json.dumps(message).encode() + b"\0")
        return self.next_id

    def receive(self, deadline):
        while b"\0" not in self.buffer:
            left = deadline - time.monotonic()
            if left <= 0:
                raise TimeoutError("no answer from the browser")
            ready, _, _ = select.select([self.from_browser], [], [], left)
            if ready:
                chunk = os.read(self.from_browser, 1 << 16)
                if not chunk:
                    raise EOFError("the browser closed its pipe")
                self.buffer += chunk
        message, self.buffer = self.buffer.split(b"\0", 1)
        return json.loads(message)

    def call(self, method, params=None, session=None, seconds=PAGE_SECONDS):
        wanted = self.send(method, params, session)
        deadline = time.monotonic() + seconds
        while True:
            message = self.receive(deadline)
            if message.get("id") == wanted:
                if "error" in message:
                    raise RuntimeError("%s: %s" % (method, message["error"]))
                return message.get("result", {})
            self.events.append(message)

    def wait_for_event(self, method, session, seconds=PAGE_SECONDS):
        deadline = time.monotonic() + seconds
        while True:
            for i, event in enumerate(self.events):
                if (event.get("method") == method and
                        event.get("sessionId") == session):
                    return self.events.pop(i)
            self.events.append(self.receive(deadline))
            self.dismiss_dialogs(session)

    def dismiss_dialogs(self, session):
        # An open dialog would stop the page; it is counted and closed.
        for event in list(self.events):
            if event.get("method") == "Page.javascriptDialogOpening":
                self.events.remove(event)
                self.dialogs += 1
                self.send("Page.handleJavaScriptDialog", {"accept": False},
                          session)

    def close(self):
        try:
            self.send("Browser.close")
            self.process.wait(timeout=10)
        except Exception:
            self.process.kill()
            self.process.wait()
        os.close(self.to_browser)
        os.close(self.from_browser)


def look_at(browser, url):
    target = browser.call("Target.createTarget", {"url": "about:blank"})
    session = browser.call("Target.attachToTarget",
                           {"targetId": target["targetId"],
                            "flatten": True})["sessionId"]
    browser.dialogs = 0
    browser.call("Page.enable", None, session)
    navigation = browser.call("Page.navigate", {"url": url}, session)
    if navigation.get("errorText"):
        raise RuntimeError("%s: %s" % (url, navigation["errorText"]))
    browser.wait_for_event("Page.loadEventFired", session)
    result = browser.call("Runtime.evaluate",
                          {"expression": PROBE, "returnByValue": True},
                          session)
    page = json.loads(result["result"]["value"])
    page["url"] = url
    page["dialogs"] = browser.dialogs
    browser.call("Target.closeTarget", {"targetId": target["targetId"]})
    return page


def main(urls):
    if not os.access(CHROMIUM, os.X_OK):
        return {"status": "unavailable", "reason": CHROMIUM + " is missing"}
    profile = tempfile.mkdtemp(prefix="browser_check_")
    log_path = os.path.join(profile, "browser.log")
    browser = None
    try:
        with open(log_path, "wb") as log:
            browser = Browser(os.path.join(profile, "profile"), log)
            try:
                browser.call("Browser.getVersion", seconds=START_SECONDS)
            except (TimeoutError, EOFError, OSError) as e:
                raise Unavailable("%s does not answer: %s" % (CHROMIUM, e))
            pages = [look_at(browser, url) for url in urls]
            return {"status": "ok", "pages": pages}
    except Unavailable as e:
        return {"status": "unavailable", "reason": str(e) + tail(log_path)}
    except Exception as e:
        return {"status": "error",
                "reason": "%s: %s%s" % (type(e).__name__, e, tail(log_path))}
    finally:
        if browser is not None:
            browser.close()
        shutil.rmtree(profile, ignore_errors=True)


def tail(path):
    try:
        with open(path, "rb") as f:
            text = f.read()[-2000:].decode("utf-8", "replace")
    except OSError:
        return ""
    return "\nbrowser output:\n" + text if text else ""


if __name__ == "__main__":
    print(json.dumps(main(sys.argv[1:])))
