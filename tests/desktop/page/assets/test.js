// Drives the native side through window.__RUSKEL__ and reports each outcome back through the
// test's own "report" command.
const bridge = window.__RUSKEL__;
const report = (name, value) => bridge.invoke("report", { name, value });
const outcome = (promise) => promise.then((ok) => ({ ok }), (err) => ({ err: String(err) }));
// Like the application's page, this one shows "Starting…" and says it is busy until its data
// comes (here from the test, on a channel of its own). The test notes whether the window is in
// sight while the page draws its first frames without its data, and when it draws the first with.
const screen = document.querySelector("main");
const busyFramesReported = 30;
let busyFrames = 0;
const watchFrames = () =>
  requestAnimationFrame(() => {
    if (screen.getAttribute("aria-busy") !== "true") return report("first screen", null);
    if (++busyFrames <= busyFramesReported) report("busy frame", null);
    watchFrames();
  });
watchFrames();

(async () => {
  const seen = [];
  await bridge.listen("ruskel://event", (e) => {
    seen.push(e.payload);
    report("event", e.payload);
  });
  await bridge.listen("ruskel://navigate", (e) => report("navigate", e.payload));
  await bridge.listen("test://data", (e) => {
    screen.textContent = e.payload;
    screen.setAttribute("aria-busy", "false");
  });
  // The test asks for the folder picker through a channel of its own.
  await bridge.listen("test://choose", async () =>
    report("chosen", await outcome(bridge.invoke("choose_folder", {}))),
  );
  const dropped = await bridge.listen("ruskel://event", () => report("dropped listener ran", true));
  await dropped();

  await report("snapshot", await outcome(bridge.invoke("get_snapshot", {})));
  const paused = await outcome(bridge.invoke("set_paused", { paused: true }));
  await report("paused", { reply: paused, seenBefore: seen.slice() });
  await report("unknown", await outcome(bridge.invoke("plugin:clipboard|write_text", { text: "x" })));
  await report("mistyped", await outcome(bridge.invoke("set_paused", { paused: "yes" })));
  // A reply is a JSON text, carried as the message of the error that settles the message.
  const raw = window.webkit.messageHandlers.ruskel.postMessage("{");
  await report("raw", await outcome(raw.then(() => "resolved", (e) => Promise.reject(e.message))));
  // The policy admits the document's own inline script (by its hash) and nothing evaluated.
  await report("inline script", window.inlineScriptRan === true);
  await report("eval", (() => {
    try {
      return eval("'ran'");
    } catch {
      return "blocked";
    }
  })());
  // connect-src names only the IPC sources: the page cannot fetch, not even its own files.
  await report("fetch", await outcome(fetch("/index.html").then((r) => r.status)));
  // Leaving the application's own page is refused; the page stays and keeps its bridge.
  location.href = "data:text/html,elsewhere";
  await report("ready", true);
})();
