// One measured session for measure.sh: the whole loopback deployment of the real-window
// tests (tests/window/world.mjs) and the real window's test variant, whose page presses
// Play (press-play.js). The session runs with the launcher's own timings but for the wait
// that tells a closed game from a restarting one, shortened so a run ends soon after the
// game does. The game lives GAME_MS after it has joined, or until SIGTERM here, which
// ends this world's game (by its pid) so the session ends and restores as after a quit.
//
// On stdout: "WINDOW <pid>" once the window runs, "PLAYING" once the session reports the
// game running, "HIDDEN <clock>" or "SHOWN <clock>" whenever the page is hidden or shown
// (with the session clock's text), then "ENDED ok|error" once the session has answered and
// the window is closed. The programs come from the environment, as for scripts/demo.
//
//   node bench/session/session.mjs GAME_MS
import { spawn } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import readline from "node:readline";
import { fileURLToPath } from "node:url";
import { startWorld } from "../../tests/window/world.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));
const gameMs = Number(process.argv[2]);
if (!(gameMs > 0)) {
  console.error("usage: session.mjs GAME_MS");
  process.exit(2);
}

const world = await startWorld({ gameLifeMs: gameMs, timings: ["gone_missing_for=1000"] });
const { program, args, env } = world.window;
const win = spawn(program, [...args, "--page-script", path.join(here, "press-play.js")],
  { env, stdio: ["ignore", "pipe", "inherit"] });
const ended = new Promise((resolve) => win.once("exit", (code, signal) => resolve(signal || code)));
console.log(`WINDOW ${win.pid}`);

let outcome = "error";
let answered;
const done = new Promise((resolve) => (answered = resolve));
readline.createInterface({ input: win.stdout }).on("line", (line) => {
  if (line.startsWith("test_report ")) {
    const report = JSON.parse(line.slice("test_report ".length));
    if (report.step === "playing") console.log("PLAYING");
    else if ("hidden" in report) console.log(`${report.hidden ? "HIDDEN" : "SHOWN"} ${report.clock}`);
    else if (report.step) console.error(`session.mjs: the session reported ${report.step}`);
  } else if (line.startsWith("answer play ")) {
    outcome = line.startsWith("answer play ok ") ? "ok" : "error";
    if (outcome !== "ok") console.error(`session.mjs: ${line}`);
    answered();
  }
});
// The processes running this world's game program.
function worldGames() {
  const program = path.join(world.install, "ProjectZomboid64");
  return fs.readdirSync("/proc").filter((p) => /^\d+$/.test(p)).filter((p) => {
    try {
      return fs.readlinkSync(`/proc/${p}/exe`) === program;
    } catch {
      return false;
    }
  }).map(Number);
}
let stopping = false;
const stop = () => {
  if (stopping) return answered();
  stopping = true;
  for (const pid of worldGames()) {
    try {
      process.kill(pid, "SIGTERM");
    } catch {}
  }
  // A session that does not end soon after its game is not waited for.
  setTimeout(() => answered(), 60000).unref();
};
process.on("SIGTERM", stop);
process.on("SIGINT", stop);

await Promise.race([done, ended]);
for (const pid of worldGames()) {
  try {
    process.kill(pid, "SIGKILL");
  } catch {}
}
if (win.exitCode === null && win.signalCode === null) win.kill("SIGTERM");
await ended;
await world.stop();
console.log(`ENDED ${outcome}`);
process.exit(0);
