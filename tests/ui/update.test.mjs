import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";
import { fail, fileSetup, openPage } from "./harness.mjs";

let env;
before(async () => {
  env = await fileSetup();
});
after(async () => {
  await env.teardown();
});

const NONE = { available: false, currentVersion: "0.8.0", version: "0.8.0", notes: "" };
const OFFER = { available: true, currentVersion: "0.8.0", version: "0.9.1", notes: "Fixes." };

const chip = (page) =>
  page.evaluate(() => {
    const c = document.getElementById("chip-version");
    return { text: c.textContent, has: c.classList.contains("has-update"), disabled: c.disabled, title: c.getAttribute("title") };
  });
const foot = (page) =>
  page.evaluate(() => ({ button: document.getElementById("btn-update").textContent, note: document.getElementById("update-note").textContent, ready: document.getElementById("update-note").classList.contains("ready") }));

describe("update", () => {
  test("quiet checks: none, offered, then a failure that keeps the offer", async () => {
    let answer = NONE;
    const h = await openPage(env.bridge, { clock: true, canned: { check_for_update: () => answer } });
    try {
      await h.ready();
      await h.waitFor(() => document.getElementById("update-note").textContent !== "");
      assert.deepEqual(await chip(h.page), { text: "v0.8.0", has: false, disabled: true, title: null });
      assert.deepEqual(await foot(h.page), { button: "Check for updates", note: "Up to date (0.8.0).", ready: false });
      assert.equal((await h.toast()).shown, false, "no toast for a quiet check");

      answer = OFFER;
      await h.page.clock.runFor(30 * 60 * 1000);
      await h.waitText("#update-note", "Version 0.9.1 is available.");
      assert.deepEqual(await chip(h.page), { text: "v0.8.0 · update", has: true, disabled: false, title: "Version 0.9.1 is available. Click to install." });
      assert.deepEqual(await foot(h.page), { button: "Install 0.9.1", note: "Version 0.9.1 is available.", ready: true });
      assert.deepEqual((await h.logLines()).at(-1), { key: "update    ", text: "launcher 0.9.1 available", bad: false });
      assert.equal((await h.toast()).shown, false);

      answer = fail("feed unreachable");
      await h.page.clock.runFor(30 * 60 * 1000);
      await h.waitText("#update-note", "Could not check for updates.");
      assert.equal((await chip(h.page)).has, true, "the offer stands");
      assert.equal((await foot(h.page)).button, "Install 0.9.1");
      assert.deepEqual((await h.logLines()).at(-1), { key: "error     ", text: "update check: feed unreachable", bad: true });
      assert.equal((await h.toast()).shown, false);
    } finally {
      await h.close();
    }
  });

  test("the drawer's check speaks up", async () => {
    let answer = NONE;
    const h = await openPage(env.bridge, { canned: { check_for_update: () => answer } });
    try {
      await h.ready();
      await h.page.click("#btn-details");
      await h.page.click("#btn-update");
      assert.equal((await h.waitToast("Up to date")).sub, "Launcher 0.8.0 is the latest.");
      answer = fail("feed unreachable");
      await h.page.click("#btn-update");
      const t = await h.waitToast("Update check failed");
      assert.deepEqual([t.sub, t.bad], ["feed unreachable", true]);
      assert.equal(await h.page.isEnabled("#btn-update"), true);
    } finally {
      await h.close();
    }
  });

  test("the dialog installs one at a time; Escape waits while installing", async () => {
    let finish;
    const h = await openPage(env.bridge, {
      canned: {
        check_for_update: OFFER,
        install_update: () => new Promise((r) => (finish = r)),
      },
    });
    try {
      await h.ready();
      await h.waitFor(() => !document.getElementById("chip-version").disabled);
      await h.page.click("#chip-version");
      assert.equal(await h.page.evaluate(() => document.getElementById("update-dialog").open), true);
      assert.equal(await h.text("#update-dialog-body"), "Version 0.9.1 is ready (you have 0.8.0). Install it now? The launcher closes, updates and opens again.");
      await h.page.keyboard.press("Escape");
      assert.equal(await h.page.evaluate(() => document.getElementById("update-dialog").open), false, "Escape closes it while idle");

      // An install from the drawer runs; the dialog's Install returns at once.
      await h.page.click("#btn-details");
      await h.page.click("#btn-update");
      await h.waitText("#update-note", "Downloading 0.9.1...");
      await h.page.click("#btn-close");
      await h.waitFor(() => document.getElementById("drawer").hidden);
      await h.page.click("#chip-version");
      await h.page.click("#update-dialog-install");
      await h.page.waitForTimeout(100);
      assert.equal(h.count("install_update"), 1);
      assert.equal(await h.page.isEnabled("#update-dialog-install"), true);
      assert.equal(await h.page.isEnabled("#update-dialog-later"), true);
      assert.equal(await h.page.isHidden("#update-dialog-note"), true, "no message for the refused second install");

      for (let i = 0; i < 3; i++) await h.page.keyboard.press("Escape");
      await h.page.waitForTimeout(100);
      assert.equal(await h.page.evaluate(() => document.getElementById("update-dialog").open), true, "Escape during an install leaves the dialog open");

      finish({ __fail: "Quit Project Zomboid first." });
      const t = await h.waitToast("Update failed");
      assert.deepEqual([t.sub, t.bad], ["Quit Project Zomboid first.", true]);
      assert.equal(await h.text("#update-note"), "Quit Project Zomboid first.");
      assert.deepEqual((await h.logLines()).at(-1), { key: "error     ", text: "update install: Quit Project Zomboid first.", bad: true });

      // Now from the dialog itself: the note reports, in the bad colour on failure.
      await h.page.click("#update-dialog-install");
      assert.equal(await h.text("#update-dialog-note"), "Downloading 0.9.1...");
      assert.equal(await h.page.isDisabled("#update-dialog-install"), true);
      assert.equal(await h.page.isDisabled("#update-dialog-later"), true);
      finish({ __fail: "No update is available." });
      await h.waitText("#update-dialog-note", "No update is available.");
      assert.equal(await h.page.locator("#update-dialog-note.bad").count(), 1);
      assert.equal(await h.page.isEnabled("#update-dialog-install"), true);
      await h.page.click("#update-dialog-later");
      assert.equal(await h.page.evaluate(() => document.getElementById("update-dialog").open), false);
      await h.page.click("#chip-version");
      assert.equal(await h.page.isHidden("#update-dialog-note"), true, "opening empties the note");
    } finally {
      await h.close();
    }
  });

  test("without a report the dialog names the running version as ?", async () => {
    const h = await openPage(env.bridge, { canned: { check_for_update: OFFER, get_status: fail("no state") } });
    try {
      await h.waitFor(() => !document.getElementById("chip-version").disabled);
      assert.equal((await chip(h.page)).text, "v— · update");
      await h.page.click("#chip-version");
      assert.equal(await h.text("#update-dialog-body"), "Version 0.9.1 is ready (you have ?). Install it now? The launcher closes, updates and opens again.");
    } finally {
      await h.close();
    }
  });
});
