// One whole Play through the real window (cvh-test-window) on a virtual display: the page
// presses Play (page-play.js), the session runs against the stand-ins and loopback
// servers (world.mjs), the game's launch configuration is byte for byte what it was, and
// the window, its page and its command channel are still alive a minute after the session.
import { test } from "node:test";
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import readline from "node:readline";
import { fileURLToPath } from "node:url";
import { gameRunning, startWorld } from "./world.mjs";

const HERE = path.dirname(fileURLToPath(import.meta.url));
// The window idling after a session is where it used to crash; this wait is the test.
const ALIVE_AFTER_MS = Number(process.env.CVH_WINDOW_ALIVE_MS || 60000);
const SESSION_TIMINGS = [
  "start_wait=20000", "start_poll=25", "stamp_wait=20000", "stamp_poll=25", "gone_missing_for=150",
  "gone_after_launch=150", "join_poll=25", "query_budget=500", "fetch_retry_pause=10",
  "press_first_wait=60000", "films_first_wait=60000",
];

// The window's stdout, line by line; next(pred) waits for the first line from the cursor on
// that satisfies pred, and fails when the window ends first, with the end of what the
// window had written to stderr by then (all of it is passed on as it comes).
function lineReader(child) {
  const lines = [];
  let wake = () => {};
  let ended = null;
  let errors = "";
  readline.createInterface({ input: child.stdout }).on("line", (line) => {
    lines.push(line);
    wake();
  });
  child.stderr.on("data", (chunk) => {
    process.stderr.write(chunk);
    errors = (errors + chunk).slice(-4000);
  });
  child.once("exit", (code, signal) => {
    ended = signal || code;
    wake();
  });
  let cursor = 0;
  return {
    lines,
    async next(pred, what) {
      for (;;) {
        while (cursor < lines.length) {
          const line = lines[cursor++];
          if (pred(line)) return line;
        }
        if (ended !== null) {
          throw new Error(`the window ended (${ended}) while waiting for ${what}; its stderr so far:\n${errors}`);
        }
        await new Promise((resolve) => (wake = resolve));
      }
    },
    skipToEnd() {
      cursor = lines.length;
    },
  };
}

const report = (line) => (line.startsWith("test_report ") ? JSON.parse(line.slice("test_report ".length)) : null);

test("a whole Play through the real window, which is still alive a minute later", { timeout: ALIVE_AFTER_MS + 180000 }, async (t) => {
  if (!process.env.DISPLAY) return t.skip("needs a display (xvfb-run)");
  while (gameRunning()) await new Promise((resolve) => setTimeout(resolve, 50));
  const world = await startWorld({ gameLifeMs: 1500, timings: SESSION_TIMINGS });
  const { program, args, env } = world.window;
  const win = spawn(program, [...args, "--page-script", path.join(HERE, "page-play.js")],
    { env, stdio: ["ignore", "pipe", "pipe"] });
  const exited = new Promise((resolve) => win.once("exit", (code, signal) => resolve(signal || code)));
  try {
    const out = lineReader(win);
    await out.next((l) => report(l)?.pressed === "play", "the page to press Play");
    const answer = await out.next((l) => l.startsWith("answer play "), "the session's answer");
    const m = /^answer play (ok|error) (.*)$/.exec(answer);
    assert.equal(m[1], "ok", answer);
    const result = JSON.parse(m[2]);
    assert.deepEqual([result.launched, result.patchVerified, result.restored, result.joinError],
      [true, true, true, null], m[2]);
    assert.ok(fs.readFileSync(world.gameJson).equals(world.originalGameJson), "ProjectZomboid64.json is not what it was");

    const endedAt = Date.now();
    await new Promise((resolve) => setTimeout(resolve, ALIVE_AFTER_MS));
    out.skipToEnd();
    const beat = report(await out.next((l) => report(l)?.beat !== undefined, "the page's next beat"));
    assert.ok(Date.now() - endedAt >= ALIVE_AFTER_MS);
    assert.equal(beat.status, "answered", "the launcher no longer answers the page");
    assert.equal(beat.label, "Play");
    assert.equal(win.exitCode, null, "the window has ended");
    assert.equal(gameRunning(), false);

    win.kill("SIGTERM");
    assert.equal(await exited, 0, "the window did not end cleanly");
    assert.ok(fs.readFileSync(world.gameJson).equals(world.originalGameJson));
  } finally {
    if (win.exitCode === null && win.signalCode === null) win.kill("SIGKILL");
    await exited;
    await world.stop();
  }
});
