// The player's part in the real-window Play test, run in the page after it has loaded:
// waits until Play can be pressed, presses it, and from then on reports every 2 s that the
// page still runs and answers.
(async () => {
  if (window.__cvhTestStarted) return;
  window.__cvhTestStarted = true;
  const pause = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
  const play = () => document.getElementById("play");
  while (!play() || play().disabled) await pause(100);
  play().click();
  await invoke("test_report", { pressed: "play" });
  for (let beat = 1; ; beat++) {
    await pause(2000);
    const status = await invoke("get_status").then(() => "answered", (e) => String(e));
    await invoke("test_report", { beat, status, label: play().textContent.trim() });
  }
})();
