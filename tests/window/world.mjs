// A whole deployment on this machine for the real window (cvh-test-window): a player's
// home with Steam for Linux signed in and the game in its library
// (cvh-test-steam-home), the stand-in `steam` on the program path and the stand-in game
// in the install, the query test server, and the loopback HTTPS update server with a
// signed manifest, a payload file, a signed press index with one page and a signed films
// index with one film. Used by scripts/demo and by the real-window tests.
//
// The programs come from the environment: CVH_TEST_WINDOW, CVH_TEST_STEAM_HOME,
// CVH_TEST_STEAM, CVH_TEST_GAME, CVH_A2S_SERVER (scripts/demo sets them from the build).
import { execFileSync, spawn } from "node:child_process";
import crypto from "node:crypto";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import zlib from "node:zlib";
import { signedEnvelope, startUpdateServer } from "../ui/update-server.mjs";

// The stand-in game by its process name, as the launcher looks for it.
export { gameRunning } from "../ui/harness.mjs";

export const PLAYER_NAME = "Marlow";
const FILMS_PREFIX = "cvh-films-index-v1:";
const SERVER_BUILD = 41;  // what the query test server's marker says

// The game's launch configuration as a player's may look (CRLF, its own key order), so
// only a byte-for-byte restore gives it back.
const GAME_JSON =
  '{"mainClass":"zombie/gameStates/MainScreenState",\r\n "classpath":["projectzomboid.jar"],\r\n' +
  ' "vmArgs":["-Xms1g","-Xmx3072m","-Djava.awt.headless=true"]}\r\n';

const sha256 = (bytes) => crypto.createHash("sha256").update(bytes).digest("hex");
const publicHex = (key) => key.export({ format: "der", type: "spki" }).subarray(-32).toString("hex");

// A 32 x 32 RGB PNG, the size of a press icon.
function pressPng() {
  const side = 32;
  const raw = Buffer.alloc(side * (1 + side * 3));
  for (let y = 0; y < side; y++) {
    for (let x = 0; x < side; x++) raw.set([x * 8, y * 8, 128], y * (1 + side * 3) + 1 + x * 3);
  }
  const chunk = (type, data) => {
    const body = Buffer.concat([Buffer.from(type), data]);
    const out = Buffer.alloc(8 + body.length + 4);
    out.writeUInt32BE(data.length, 0);
    body.copy(out, 4);
    out.writeUInt32BE(zlib.crc32(body), 4 + body.length);
    return out;
  };
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(side, 0);
  ihdr.writeUInt32BE(side, 4);
  ihdr.set([8, 2, 0, 0, 0], 8);
  return Buffer.concat([Buffer.from("\x89PNG\r\n\x1a\n", "latin1"), chunk("IHDR", ihdr),
    chunk("IDAT", zlib.deflateSync(raw)), chunk("IEND", Buffer.alloc(0))]);
}

function need(name) {
  const value = process.env[name];
  if (!value) throw new Error(`${name} is not set`);
  return value;
}

// Starts a child that prints "listening on 127.0.0.1:PORT" and serves until its stdin closes.
function startListening(program, args, children) {
  const child = spawn(program, args, { stdio: ["pipe", "pipe", "inherit"] });
  children.push(child);
  return new Promise((resolve, reject) => {
    let out = "";
    child.once("exit", (code) => reject(new Error(`${program} ended with ${code}`)));
    child.stdout.on("data", (chunk) => {
      out += chunk;
      const m = /listening on 127\.0\.0\.1:(\d+)/.exec(out);
      if (m) resolve(Number(m[1]));
    });
  });
}

// The game lives `gameLifeMs` after it has joined; `timings` are the window's --timing
// settings (NAME=MS). Answers the world: the window's command line and environment, the
// files to check, and stop().
export async function startWorld({ gameLifeMs = 1500, timings = [], root } = {}) {
  root = root || fs.mkdtempSync(path.join(os.tmpdir(), "cvh-window-"));
  const children = [];
  const home = path.join(root, "home");
  const bin = path.join(home, "bin");
  const data = path.join(root, "data");
  fs.mkdirSync(bin, { recursive: true });

  // The player's machine.
  const made = JSON.parse(execFileSync(need("CVH_TEST_STEAM_HOME"), [home], { encoding: "utf8" }));
  const install = made.install;
  const gameJson = path.join(install, "ProjectZomboid64.json");
  fs.writeFileSync(gameJson, GAME_JSON);
  fs.copyFileSync(need("CVH_TEST_STEAM"), path.join(bin, "steam"));
  fs.chmodSync(path.join(bin, "steam"), 0o755);
  fs.copyFileSync(need("CVH_TEST_GAME"), path.join(install, "ProjectZomboid64"));
  fs.chmodSync(path.join(install, "ProjectZomboid64"), 0o755);
  const zomboid = path.join(home, "Zomboid");
  fs.writeFileSync(path.join(bin, "steam-game.txt"),
    [path.join(install, "ProjectZomboid64"), "--scenario=live", `--life-ms=${gameLifeMs}`, `--zomboid=${zomboid}`]
      .map((l) => l + "\n").join(""));
  // The player has answered the cinema-video questions and chosen a username already.
  const launcherLua = path.join(zomboid, "Lua", "CVHLauncher");
  fs.mkdirSync(launcherLua, { recursive: true });
  fs.writeFileSync(path.join(launcherLua, "films.txt"), "copyrighted=keep\r\nbackground=off\r\n");
  const stateFile = path.join(data, "CorvanthLauncher", "state.json");
  fs.mkdirSync(path.dirname(stateFile), { recursive: true });
  fs.writeFileSync(stateFile, JSON.stringify({ account_username: PLAYER_NAME }, null, 2));

  // The servers.
  const queryPort = await startListening(need("CVH_A2S_SERVER"), [], children);
  const update = await startUpdateServer(root);
  const payload = Buffer.from("shadow classes of build 5");
  update.route("/release/files/cvh-shadow.jar", payload);
  update.setBase({
    builtAgainstJarSha256: sha256(fs.readFileSync(path.join(install, "projectzomboid.jar"))),
    server: { host: "127.0.0.1", connectPort: 16261, queryPort, name: "Corvanth" },
    requiredServerBuild: SERVER_BUILD,
    files: [{ path: "cvh-shadow.jar", sha256: sha256(payload), size: payload.length }],
  });
  const press = crypto.generateKeyPairSync("ed25519");
  const png = pressPng();
  const pngSha = sha256(png);
  update.route(`/press/p/${pngSha}.png`, png);
  update.route("/press/index.json", signedEnvelope(press.privateKey, JSON.stringify({
    v: 1, seq: 1, generated: Math.floor(Date.now() / 1000),
    pages: [{ sha: pngSha, ext: "png", bytes: png.length, w: 32, h: 32 }],
  })));
  const film = Buffer.from("OggS a very short cinema video");
  update.route(`/release/films/${sha256(film)}`, film);
  update.route("/release/films/index.json", update.signedEnvelope(JSON.stringify({
    v: 1, seq: 1,
    films: [{ id: "intro", title: "Intro", copyrighted: false, rev: "r1",
      files: [{ path: "cvh/intro/intro.ogg", sha256: sha256(film), size: film.length }] }],
  }), FILMS_PREFIX));

  const args = [...update.bridgeArgs, "--press-key", publicHex(press.publicKey), "--films-prefix", FILMS_PREFIX,
    ...timings.flatMap((t) => ["--timing", t])];
  const env = {
    ...process.env,
    HOME: home,
    XDG_DATA_HOME: data,
    XDG_CACHE_HOME: path.join(root, "cache"),
    XDG_CONFIG_HOME: path.join(root, "config"),
    PATH: `${bin}:${process.env.PATH}`,
  };
  return {
    root,
    home,
    install,
    zomboid,
    gameJson,
    originalGameJson: Buffer.from(GAME_JSON),
    stateFile,
    window: { program: need("CVH_TEST_WINDOW"), args, env },
    async stop({ keep = false } = {}) {
      for (const c of children) c.stdin.end();
      await update.close();
      // WebKit's helper processes outlive the window by a moment and may still be writing
      // their caches under the root: a removal that finds a folder refilled tries again.
      if (!keep) fs.rmSync(root, { recursive: true, force: true, maxRetries: 20, retryDelay: 100 });
    },
  };
}
