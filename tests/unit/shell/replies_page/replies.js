"use strict";
// Calls answered late, the way Play's are: one held long and several more answered after
// long waits, all sent at once with the page otherwise quiet, then the page left alone
// for a while, as after a session, then polling. Every answer must arrive intact.
(async () => {
  const plan = await invoke("plan");
  const pause = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
  const r = { answers: 0, wrong: [] };
  const check = (got, want) => {
    if (JSON.stringify(got) === JSON.stringify(want)) r.answers++;
    else r.wrong.push({ got, want });
  };
  const later = (ms, tag) => invoke("later", { ms, tag }).then((v) => check(v, { tag }), (e) => r.wrong.push({ tag, error: String(e) }));

  const calls = [later(plan.holdMs, "held")];
  for (let i = 0; i < plan.waits.length; i++) calls.push(later(plan.waits[i], `wait${i}`));
  await Promise.all(calls);

  await pause(plan.quietMs);
  await later(0, "after");

  // Then the page polls, as the launcher's page does after a session: the same answer
  // over and over for a while.
  for (let i = 0; i < plan.polls; i++) {
    await invoke("status").then((v) => check(v, plan.status), (e) => r.wrong.push({ poll: i, error: String(e) }));
    await pause(plan.pollMs);
  }
  await invoke("report", r);
})();
