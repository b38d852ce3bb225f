// The player's part in a measured session, run in the page after it has loaded: presses
// Play once it can be pressed and reports, once each, the press and the session's step
// "playing" (the game is running), and each time the page is hidden or shown again, with
// the session clock as it reads a moment after (so a run with the window hidden can tell
// that the page knew, and that the clock was right once shown). Nothing else runs in the
// page, so what the session costs is the launcher's own.
(async () => {
  if (window.__cvhBenchStarted) return;
  window.__cvhBenchStarted = true;
  let told = false;
  await listen("play-progress", (event) => {
    const step = event && event.payload && event.payload.step;
    if (told || (step !== "playing" && step !== "join-failed")) return;
    told = true;
    invoke("test_report", { step });
  });
  document.addEventListener("visibilitychange", () => {
    setTimeout(() => {
      const clock = document.getElementById("work-time");
      invoke("test_report", { hidden: document.hidden, clock: clock ? clock.textContent : null });
    }, 0);
  });
  const play = () => document.getElementById("play");
  while (!play() || play().disabled) await new Promise((resolve) => setTimeout(resolve, 100));
  play().click();
  await invoke("test_report", { pressed: "play" });
})();
