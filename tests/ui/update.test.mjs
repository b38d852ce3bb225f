import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { after, before, describe, test } from "node:test";
import { fail, fileSetup, openPage, SYSTEM } from "./harness.mjs";

// The page against the launcher's real check_for_update and install_update, served by the
// loopback update server. The release is signed with a minisign key made here, which the
// bridge does not trust (it keeps the built-in key), so every install the page starts is
// refused before anything is written: the bridge's own program is never replaced.
let env;
let signature;
const FILE = "/update/files/cvh-launcher-0.9.1";
before(async () => {
  env = await fileSetup();
  const dir = path.join(env.root, "release-key");
  fs.mkdirSync(dir);
  const file = path.join(dir, "cvh-launcher");
  fs.writeFileSync(file, "#!/bin/sh\necho 0.9.1\n");
  execFileSync("minisign", ["-G", "-W", "-p", path.join(dir, "key.pub"), "-s", path.join(dir, "key.sec")], { stdio: "ignore" });
  execFileSync("minisign", ["-S", "-s", path.join(dir, "key.sec"), "-m", file], { stdio: "ignore" });
  signature = fs.readFileSync(file + ".minisig").toString("base64");
  env.update.route(FILE, fs.readFileSync(file));
});
after(async () => {
  await env.teardown();
});

// The feed's entry for the system the launcher runs on.
const PLATFORM = { linux: "linux-x86_64", windows: "windows-x86_64" }[SYSTEM];
const feed = (version, notes) =>
  env.update.route("/update/latest.json", JSON.stringify({ version, notes, pub_date: "2026-12-01T12:00:00Z", platforms: { [PLATFORM]: { url: env.update.url(FILE), signature } } }));
const none = () => feed("0.8.0", "");
const offer = () => feed("0.9.1", "Fixes.");
const feedGone = () => env.update.unroute("/update/latest.json");
const goneText = () => `launcher update: ${env.update.url("/update/latest.json")} returned 404`;
const REFUSED = "launcher update: the update was signed by another key";
const PATCHED = "Your game install is still patched from a session that has not finished. Restart the launcher so it can restore the install, then update.";

const chip = (page) =>
  page.evaluate(() => {
    const c = document.getElementById("chip-version");
    return { text: c.textContent, has: c.classList.contains("has-update"), disabled: c.disabled, title: c.getAttribute("title") };
  });
const foot = (page) =>
  page.evaluate(() => ({ button: document.getElementById("btn-update").textContent, note: document.getElementById("update-note").textContent, ready: document.getElementById("update-note").classList.contains("ready") }));

describe("update", () => {
  test("quiet checks: none, offered, then a failure that keeps the offer", async (t) => {
    if (!env.bridge.real) return t.skip("needs the test bridge");
    none();
    const h = await openPage(env.bridge, { clock: true });
    try {
      await h.ready();
      await h.waitFor(() => document.getElementById("update-note").textContent !== "");
      assert.deepEqual(await chip(h.page), { text: "v0.8.0", has: false, disabled: true, title: null });
      assert.deepEqual(await foot(h.page), { button: "Check for updates", note: "Up to date (0.8.0).", ready: false });
      assert.equal((await h.toast()).shown, false, "no toast for a quiet check");

      offer();
      await h.page.clock.runFor(30 * 60 * 1000);
      await h.waitText("#update-note", "Version 0.9.1 is available.");
      assert.deepEqual(await chip(h.page), { text: "v0.8.0 · update", has: true, disabled: false, title: "Version 0.9.1 is available. Click to install." });
      assert.deepEqual(await foot(h.page), { button: "Install 0.9.1", note: "Version 0.9.1 is available.", ready: true });
      assert.deepEqual((await h.logLines()).at(-1), { key: "update    ", text: "launcher 0.9.1 available", bad: false });
      assert.equal((await h.toast()).shown, false);

      feedGone();
      await h.page.clock.runFor(30 * 60 * 1000);
      await h.waitText("#update-note", "Could not check for updates.");
      assert.equal((await chip(h.page)).has, true, "the offer stands");
      assert.equal((await foot(h.page)).button, "Install 0.9.1");
      assert.deepEqual((await h.logLines()).at(-1), { key: "error     ", text: "update check: " + goneText(), bad: true });
      assert.equal((await h.toast()).shown, false);
    } finally {
      await h.close();
    }
  });

  test("the drawer's check speaks up", async (t) => {
    if (!env.bridge.real) return t.skip("needs the test bridge");
    none();
    const h = await openPage(env.bridge);
    try {
      await h.ready();
      await h.page.click("#btn-details");
      await h.page.click("#btn-update");
      assert.equal((await h.waitToast("Up to date")).sub, "Launcher 0.8.0 is the latest.");
      feedGone();
      await h.page.click("#btn-update");
      const shown = await h.waitToast("Update check failed");
      assert.deepEqual([shown.sub, shown.bad], [goneText(), true]);
      assert.equal(await h.page.isEnabled("#btn-update"), true);
    } finally {
      await h.close();
    }
  });

  test("the dialog installs one at a time; Escape waits while installing", async (t) => {
    if (!env.bridge.real) return t.skip("needs the test bridge");
    offer();
    const h = await openPage(env.bridge);
    try {
      await h.ready();
      // The dialog names the version the status report gave; the update check can answer
      // first on a busy machine, enabling the chip while it still reads "v—".
      await h.waitFor(() => !document.getElementById("chip-version").disabled && document.getElementById("chip-version").textContent.startsWith("v0.8.0"));
      await h.page.click("#chip-version");
      assert.equal(await h.page.evaluate(() => document.getElementById("update-dialog").open), true);
      assert.equal(await h.text("#update-dialog-body"), "Version 0.9.1 is ready (you have 0.8.0). Install it now? The launcher closes, updates and opens again.");
      await h.page.keyboard.press("Escape");
      assert.equal(await h.page.evaluate(() => document.getElementById("update-dialog").open), false, "Escape closes it while idle");

      // An install from the drawer runs (its download held by the server); the dialog's
      // Install returns at once.
      let release = env.update.hold(FILE);
      await h.page.click("#btn-details");
      await h.page.click("#btn-update");
      await h.waitText("#update-note", "Downloading 0.9.1...");
      await h.page.click("#btn-close");
      await h.waitFor(() => document.getElementById("drawer").hidden);
      await h.page.click("#chip-version");
      await h.page.click("#update-dialog-install");
      await h.page.waitForTimeout(100);
      // The first install is still held (a game running anywhere would have refused it).
      assert.equal(h.count("install_update"), 1, JSON.stringify(h.replies.filter((r) => r.cmd === "install_update")));
      assert.equal(await h.page.isEnabled("#update-dialog-install"), true);
      assert.equal(await h.page.isEnabled("#update-dialog-later"), true);
      assert.equal(await h.page.isHidden("#update-dialog-note"), true, "no message for the refused second install");

      for (let i = 0; i < 3; i++) await h.page.keyboard.press("Escape");
      await h.page.waitForTimeout(100);
      assert.equal(await h.page.evaluate(() => document.getElementById("update-dialog").open), true, "Escape during an install leaves the dialog open");

      // The download arrives, signed by a key the launcher does not trust: refused.
      release();
      const shown = await h.waitToast("Update failed");
      assert.deepEqual([shown.sub, shown.bad], [REFUSED, true]);
      assert.equal(await h.text("#update-note"), REFUSED);
      assert.deepEqual((await h.logLines()).at(-1), { key: "error     ", text: "update install: " + REFUSED, bad: true });

      // Now from the dialog itself, while the feed (held) has stopped offering the
      // release: the note reports, in the bad colour on failure.
      release = env.update.hold("/update/latest.json");
      none();
      await h.page.click("#update-dialog-install");
      assert.equal(await h.text("#update-dialog-note"), "Downloading 0.9.1...");
      assert.equal(await h.page.isDisabled("#update-dialog-install"), true);
      assert.equal(await h.page.isDisabled("#update-dialog-later"), true);
      release();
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

  test("a game install still patched refuses the install", async (t) => {
    if (!env.bridge.real) return t.skip("needs the test bridge");
    offer();
    const state = path.join(env.bridge.data, "CorvanthLauncher", "state.json");
    fs.mkdirSync(path.dirname(state), { recursive: true });
    const before = fs.existsSync(state) ? fs.readFileSync(state) : null;
    // A patch the start-up report cannot put back (the configuration and its backup are both
    // gone), so the record is still there when the player presses Install.
    const patched = before ? JSON.parse(before.toString("utf8")) : {};
    patched.active_patch = {
      json_path: env.bridge.sys(path.join(env.bridge.home, "ProjectZomboid64.json")),
      backup_path: env.bridge.sys(path.join(env.bridge.home, "ProjectZomboid64.json.cvh-backup")),
      original_sha256: "0".repeat(64), installed_files: [], build: 5, patched_at_millis: 0,
    };
    fs.writeFileSync(state, JSON.stringify(patched));
    const h = await openPage(env.bridge);
    try {
      await h.waitFor(() => !document.getElementById("chip-version").disabled);
      await h.page.click("#chip-version");
      await h.page.click("#update-dialog-install");
      await h.waitText("#update-dialog-note", PATCHED);
      assert.equal((await h.waitToast("Update failed")).sub, PATCHED);
    } finally {
      await h.close();
      if (before) fs.writeFileSync(state, before);
      else fs.rmSync(state, { force: true });
    }
  });

  test("without a report the dialog names the running version as ?", async (t) => {
    if (!env.bridge.real) return t.skip("needs the test bridge");
    offer();
    const h = await openPage(env.bridge, { canned: { get_status: fail("no state") } });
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
