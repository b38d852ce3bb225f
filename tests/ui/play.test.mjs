import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";
import { fileSetup, openPage, readyStatus } from "./harness.mjs";

let env;
before(async () => {
  env = await fileSetup();
});
after(async () => {
  await env.teardown();
});

// A play call the test settles by hand.
function deferredPlay() {
  const d = {};
  d.entry = () =>
    new Promise((resolve, reject) => {
      d.resolve = resolve;
      d.reject = (text) => resolve({ __fail: text });
    });
  return d;
}

const view = (page) =>
  page.evaluate(() => ({
    width: document.getElementById("bar-fill").style.width,
    step: document.getElementById("work-step").textContent,
    detail: document.getElementById("work-detail").hidden ? null : document.getElementById("work-detail").textContent,
    time: document.getElementById("work-time").textContent,
    progress: !document.getElementById("progress").hidden,
    checks: !document.getElementById("checks").hidden,
    label: document.getElementById("play-label").textContent,
    sub: document.getElementById("play-sub").textContent,
    disabled: document.getElementById("play").disabled,
  }));

const emit = (page, step, detail) => page.evaluate(([s, d]) => window.__cvhEmit("play-progress", { step: s, detail: d }), [step, detail]);

describe("play", () => {
  test("working mode: progress steps, the elapsed time and the button", async () => {
    const play = deferredPlay();
    const h = await openPage(env.bridge, { clock: true, canned: { play: play.entry } });
    try {
      await h.ready();
      await h.page.click("#play");
      await h.waitCalls("play", 1);
      let v = await view(h.page);
      assert.deepEqual(
        { progress: v.progress, checks: v.checks, label: v.label, sub: v.sub, disabled: v.disabled, width: v.width, detail: v.detail, time: v.time },
        { progress: true, checks: false, label: "Running", sub: "Restoring when you quit", disabled: true, width: "0%", detail: null, time: "0:00" }
      );

      // [step, detail, bar width, label, detail line]
      const steps = [
        ["manifest", "Fetching the signed manifest", 3, "Verifying manifest", "Fetching the signed manifest"],
        ["download", "  Syncing patch  ", 7, "Syncing patch", null],
        ["playing", "", 13, "Playing", null],
        ["join-failed", "Username taken. You can close the game now.", 13, "Playing", "Username taken. You can close the game now."],
        ["films", "Syncing 2 of 3", 8, "Syncing cinema videos", "Syncing 2 of 3"],
      ];
      for (const [step, detail, position, label, line] of steps) {
        await emit(h.page, step, detail);
        v = await view(h.page);
        assert.ok(Math.abs(parseFloat(v.width) - (position / 14) * 100) < 1e-3, `${step}: ${v.width}`);
        assert.equal(v.step, label, step);
        assert.equal(v.detail, line, step);
      }
      const lines = await h.logLines();
      assert.deepEqual(lines.slice(-5).map((l) => l.key + l.text), [
        "manifest  Fetching the signed manifest",
        "download    Syncing patch  ",
        "playing   ",
        "join-failedUsername taken. You can close the game now.",
        "films     Syncing 2 of 3",
      ]);

      // A status repaint in the middle keeps the working button.
      await h.page.click("#btn-details");
      await h.waitCalls("get_status", 2);
      await h.page.waitForTimeout(100);
      assert.equal((await view(h.page)).label, "Running");
      assert.equal(await h.page.isDisabled("#select-memory"), true, "memory is locked while playing");

      await h.page.clock.runFor((61 * 60 + 5) * 1000);
      assert.equal((await view(h.page)).time, "61:05");

      play.resolve({ launched: true, patchVerified: true, stamp: { build: 42, origin: "cvh-shadow.jar" }, restored: true, joinError: null, boundUsername: null, notes: [] });
      await h.waitFor(() => !document.getElementById("play").disabled);
      v = await view(h.page);
      assert.deepEqual({ progress: v.progress, checks: v.checks, label: v.label, sub: v.sub }, { progress: false, checks: true, label: "Play", sub: "Launches through Steam" });
      const time = v.time;
      assert.equal((await h.toast()).shown, true);
      await h.page.clock.runFor(3500);
      assert.equal((await h.toast()).shown, true, "the toast stays 3600 ms");
      await h.page.clock.runFor(200);
      assert.equal((await h.toast()).shown, false);
      await h.page.clock.runFor(5000);
      assert.equal((await view(h.page)).time, time, "the elapsed timer stopped");
    } finally {
      await h.close();
    }
  });

  // result -> log lines after the session and the toast
  const RESULTS = [
    {
      name: "join refused while the patch was verified",
      result: { patchVerified: true, stamp: { origin: "patch/42" }, restored: true, joinError: "Whitelist only.", boundUsername: "Marlow", notes: ["one note", "two note"] },
      lines: [
        ["note", "one note", false],
        ["note", "two note", false],
        ["account", "the server knows this Steam account as Marlow", false],
        ["verified", "shadow classes loaded from patch/42", false],
        ["join", "Whitelist only.", true],
        ["restore", "ProjectZomboid64.json restored", false],
      ],
      toast: { title: "Could not join", sub: "Whitelist only.", bad: true },
      help: { text: "Whitelist only.", bad: true },
    },
    {
      name: "verified, not restored",
      result: { patchVerified: true, stamp: { origin: "patch/42" }, restored: false, joinError: null, boundUsername: null, notes: [] },
      lines: [["verified", "shadow classes loaded from patch/42", false]],
      toast: { title: "Session finished", sub: "Patch was active. Game files restored.", bad: false },
      help: { text: "Locks in the first time you join.", bad: false },
    },
    {
      name: "not verified",
      result: { patchVerified: false, stamp: null, restored: true, joinError: null, boundUsername: null, notes: [] },
      lines: [["restore", "ProjectZomboid64.json restored", false]],
      toast: { title: "Session finished", sub: "The patch could not be verified. See Details.", bad: true },
      help: { text: "Locks in the first time you join.", bad: false },
    },
  ];

  test("session results give their log lines and toasts; a join refusal stays under the name", async () => {
    let play = deferredPlay();
    const h = await openPage(env.bridge, { canned: { play: () => play.entry() } });
    try {
      await h.ready();
      for (const c of RESULTS) {
        play = deferredPlay();
        const before = (await h.logLines()).length;
        const calls = h.count("get_status");
        await h.page.click("#play");
        await h.waitCalls("play", RESULTS.indexOf(c) + 1);
        play.resolve({ launched: true, ...c.result });
        await h.waitCalls("get_status", calls + 1);
        await h.waitFor(() => !document.getElementById("play").disabled);
        await h.page.waitForTimeout(50);
        const lines = (await h.logLines()).slice(before).map((l) => [l.key.trim(), l.text, l.bad]);
        assert.deepEqual(lines, c.lines, c.name);
        const t = await h.toast();
        assert.deepEqual({ title: t.title, sub: t.sub, bad: t.bad }, c.toast, c.name);
        const help = await h.page.evaluate(() => ({ text: document.getElementById("identity-help").textContent, bad: document.getElementById("identity-help").classList.contains("bad") }));
        assert.deepEqual(help, c.help, c.name);
      }
    } finally {
      await h.close();
    }
  });

  test("a rejected session logs, toasts and opens the drawer", async () => {
    const play = deferredPlay();
    const h = await openPage(env.bridge, { canned: { play: play.entry } });
    try {
      await h.ready();
      await h.page.click("#play");
      await h.waitCalls("play", 1);
      play.reject("Quit Project Zomboid first.");
      const t = await h.waitToast("Cannot launch");
      assert.deepEqual({ sub: t.sub, bad: t.bad }, { sub: "Quit Project Zomboid first.", bad: true });
      await h.waitFor(() => document.getElementById("drawer").classList.contains("in"));
      const last = (await h.logLines()).at(-1);
      assert.deepEqual(last, { key: "error     ", text: "Quit Project Zomboid first.", bad: true });
      await h.waitFor(() => !document.getElementById("play").disabled);
      assert.equal(await h.page.isHidden("#progress"), true);
    } finally {
      await h.close();
    }
  });

  test("the elapsed time goes past the hour in minutes", async () => {
    const h = await openPage(env.bridge, { clock: true, canned: { get_status: readyStatus() } });
    try {
      await h.ready();
      await h.page.click("#play");
      for (const [ms, text] of [[3599999, "59:59"], [1, "60:00"], [15 * 60 * 1000, "75:00"]]) {
        await h.page.clock.runFor(ms);
        assert.equal((await view(h.page)).time, text);
      }
    } finally {
      await h.close();
    }
  });
});
