// scripts/demo's second half: the whole deployment (world.mjs) and the real window on this
// display. Press Play: the session runs in about a minute (the stand-in game lives 40 s).
// Closing the window ends the demo, which then says whether the game's launch
// configuration is byte for byte what it was.
import { spawn } from "node:child_process";
import fs from "node:fs";
import { startWorld } from "./world.mjs";

const DEMO_TIMINGS = [
  "start_wait=30000", "start_poll=250", "stamp_wait=30000", "stamp_poll=250", "gone_missing_for=2000",
  "gone_after_launch=3000", "join_poll=500", "fetch_retry_pause=200", "press_first_wait=5000",
  "press_period=20000", "films_first_wait=5000", "films_period=20000",
];

const world = await startWorld({ gameLifeMs: 40000, timings: DEMO_TIMINGS });
console.log(`demo: the player's home is ${world.home}; the game's install ${world.install}`);
console.log("demo: press Play in the window; close it to end the demo");
const window = spawn(world.window.program, world.window.args, { env: world.window.env, stdio: ["ignore", "inherit", "inherit"] });
const ended = await new Promise((resolve) => window.once("exit", (code, signal) => resolve(signal || code)));
const same = fs.readFileSync(world.gameJson).equals(world.originalGameJson);
console.log(`demo: the window ended (${ended}); ProjectZomboid64.json is ${same ? "as it was" : "NOT as it was"}`);
await world.stop();
process.exit(same && ended === 0 ? 0 : 1);
