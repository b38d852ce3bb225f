// What the launcher's own threads cost while the game runs: a whole Play through
// cvh-test-bridge (no window, so only the launcher's process is measured) in the loopback
// world of tests/window/world.mjs, the stand-in game kept running, every poll at its
// production interval. For each run it samples the bridge's CPU time (utime + stime of
// /proc/PID/stat, which keeps the time of threads that have ended) and each thread's
// (/proc/PID/task/*/stat, by thread name) over a span while the game runs, and reports
// CPU-seconds per minute. Several builds alternate run by run (ABAB...); the summary gives
// the median of each and the ratio to the first.
//
//   node bench/session_threads/measure.mjs [--runs N] [--span S] BUILD-DIR...
//
// The benchmark holds the machine-wide game lock (/tmp/cvh-game.lock) from its first run to
// its last, since the stand-in game is found by its process name and a lock taken run by run
// can be lost to other waiters for minutes between two runs.
import { spawn, spawnSync } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { gameRunning, startWorld } from "../../tests/window/world.mjs";

const TICK = Number(spawnSync("getconf", ["CLK_TCK"], { encoding: "utf8" }).stdout.trim()) || 100;
const WARM_S = 10;  // from the game's start to the first sample: stamp, link and refresh threads up

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

function parseArgs(argv) {
  const out = { runs: 3, span: 60, builds: [] };
  for (let i = 0; i < argv.length; i++) {
    if (argv[i] === "--runs") out.runs = Number(argv[++i]);
    else if (argv[i] === "--span") out.span = Number(argv[++i]);
    else out.builds.push(path.resolve(argv[i]));
  }
  if (out.builds.length === 0) throw new Error("usage: measure.mjs [--runs N] [--span S] BUILD-DIR...");
  return out;
}

// utime + stime in clock ticks from a stat line; the name is between the first '(' and the last ')'.
function statTicks(text) {
  const close = text.lastIndexOf(")");
  const fields = text.slice(close + 2).split(" ");
  return { name: text.slice(text.indexOf("(") + 1, close), ticks: Number(fields[11]) + Number(fields[12]) };
}

function sample(pid) {
  const whole = statTicks(fs.readFileSync(`/proc/${pid}/stat`, "utf8")).ticks;
  const threads = new Map();
  for (const tid of fs.readdirSync(`/proc/${pid}/task`)) {
    try {
      threads.set(tid, statTicks(fs.readFileSync(`/proc/${pid}/task/${tid}/stat`, "utf8")));
    } catch {
      // ended between the listing and the read
    }
  }
  return { whole, threads };
}

async function waitFor(what, test, ms) {
  const end = Date.now() + ms;
  while (!test()) {
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await sleep(100);
  }
}

// Holds flock(1)'s lock through a child that lets go when its stdin closes.
async function takeGameLock() {
  const child = spawn("flock", ["-x", "/tmp/cvh-game.lock", "sh", "-c", "echo held; exec cat >/dev/null"],
    { stdio: ["pipe", "pipe", "inherit"] });
  await new Promise((resolve, reject) => {
    child.once("exit", (code) => reject(new Error(`flock ended with ${code}`)));
    child.stdout.once("data", resolve);
  });
  return () => new Promise((resolve) => {
    child.removeAllListeners("exit");
    child.once("exit", resolve);
    child.stdin.end();
  });
}

async function oneRun(build, span) {
  // The game lives through the warm-up and the span; the gone-for-good thresholds are
  // shortened only so the session ends soon after it quits (they are no polls).
  const world = await startWorld({
    gameLifeMs: (WARM_S + span + 5) * 1000,
    timings: ["gone_after_launch=1000", "gone_missing_for=2000"],
  });
  const bridge = spawn(path.join(build, "src/app/cvh-test-bridge"), ["--port", "0", ...world.window.args],
    { env: world.window.env, stdio: ["pipe", "pipe", "pipe"] });
  let stderr = "";
  bridge.stderr.on("data", (c) => { stderr += c; });
  try {
    const port = await new Promise((resolve, reject) => {
      let out = "";
      bridge.once("exit", (code) => reject(new Error(`bridge ended with ${code}: ${stderr}`)));
      bridge.stdout.on("data", (c) => {
        out += c;
        const m = /listening on 127\.0\.0\.1:(\d+)/.exec(out);
        if (m) resolve(Number(m[1]));
      });
    });
    const played = fetch(`http://127.0.0.1:${port}/__ipc/invoke`, {
      method: "POST", headers: { "content-type": "application/json" }, body: JSON.stringify({ cmd: "play", args: {} }),
    }).then((r) => r.json());
    await waitFor("the game", gameRunning, 60_000);
    await sleep(WARM_S * 1000);
    const before = sample(bridge.pid);
    await sleep(span * 1000);
    const after = sample(bridge.pid);
    if (!gameRunning()) throw new Error("the game ended inside the span; the figures would be wrong");
    const answer = await played;
    if (!answer.ok) throw new Error(`play: ${answer.error}`);
    const perMinute = (ticks) => (ticks / TICK) * (60 / span);
    const threads = new Map();
    for (const [tid, a] of after.threads) {
      const b = before.threads.get(tid);
      const ticks = a.ticks - (b ? b.ticks : 0);
      threads.set(a.name, (threads.get(a.name) || 0) + perMinute(ticks));
    }
    const named = [...threads.values()].reduce((s, v) => s + v, 0);
    const whole = perMinute(after.whole - before.whole);
    threads.set("(ended in span)", Math.max(0, whole - named));
    return { whole, threads };
  } finally {
    bridge.stdin.end();
    await new Promise((r) => (bridge.exitCode !== null ? r() : bridge.once("exit", r)));
    await world.stop();
  }
}

const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
};

const { runs, span, builds } = parseArgs(process.argv.slice(2));
for (const name of ["CVH_TEST_WINDOW", "CVH_TEST_STEAM_HOME", "CVH_TEST_STEAM", "CVH_TEST_GAME", "CVH_A2S_SERVER"]) {
  // world.mjs asks for the window's program too; only the stand-ins are used here.
  const tools = {
    CVH_TEST_WINDOW: "src/app/cvh-test-bridge",
    CVH_TEST_STEAM_HOME: "tests/support/steam/cvh-test-steam-home",
    CVH_TEST_STEAM: "tests/support/game/cvh-test-steam",
    CVH_TEST_GAME: "tests/support/game/cvh-test-game",
    CVH_A2S_SERVER: "tests/support/a2s/cvh-test-a2s-server",
  };
  process.env[name] ||= path.join(builds[0], tools[name]);
}
const results = builds.map(() => []);
const release = await takeGameLock();
console.log(`span ${span} s per run, ${runs} runs of each build, alternated; load ${os.loadavg().map((l) => l.toFixed(1)).join(" ")}`);
for (let r = 0; r < runs; r++) {
  for (let b = 0; b < builds.length; b++) {
    const res = await oneRun(builds[b], span);
    results[b].push(res);
    console.log(`run ${r + 1} ${builds[b]}: ${res.whole.toFixed(3)} CPU-s/min`);
  }
}
await release();
console.log(`load after: ${os.loadavg().map((l) => l.toFixed(1)).join(" ")}`);
const base = median(results[0].map((x) => x.whole));
for (let b = 0; b < builds.length; b++) {
  const m = median(results[b].map((x) => x.whole));
  console.log(`\n${builds[b]}: median ${m.toFixed(3)} CPU-s per minute (${(m / 60 * 100).toFixed(2)} % of a core), ratio ${(m / base).toFixed(2)}`);
  const names = new Set(results[b].flatMap((x) => [...x.threads.keys()]));
  for (const n of [...names].sort()) {
    const m = median(results[b].map((x) => x.threads.get(n) || 0));
    if (m > 0) console.log(`  ${n.padEnd(18)} ${m.toFixed(3)}`);
  }
}
