"use strict";
// Says hello on every load. The first load's process is ended instead of answered; the
// page loaded again must reach the launcher both ways before it reports.
(async () => {
  const pinged = new Promise((resolve) => listen("ping", (e) => resolve(e.payload)));
  const load = await invoke("hello");
  await invoke("report", { load, ping: await pinged });
})();
