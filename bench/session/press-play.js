// The player's part in a measured session, run in the page after it has loaded: presses
// Play once it can be pressed and reports, once each, the press and the session's step
// "playing" (the game is running). Nothing else runs in the page, so what the session
// costs is the launcher's own.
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
  const play = () => document.getElementById("play");
  while (!play() || play().disabled) await new Promise((resolve) => setTimeout(resolve, 100));
  play().click();
  await invoke("test_report", { pressed: "play" });
})();
