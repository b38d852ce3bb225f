// A loopback HTTPS update server for the page tests: a certificate made with the openssl
// command at run time, an Ed25519 key pair made by node's crypto (which signs the manifest
// independently of the launcher), a table of paths to bodies and the launcher's release
// feed.
import { execFileSync } from "node:child_process";
import crypto from "node:crypto";
import fs from "node:fs";
import https from "node:https";
import path from "node:path";

// The signed-index envelope {payload, sig} over prefix + payload.
export function signedEnvelope(privateKey, payload, prefix = "") {
  return JSON.stringify({
    payload: Buffer.from(payload).toString("base64"),
    sig: crypto.sign(null, Buffer.from(prefix + payload), privateKey).toString("base64"),
  });
}

export async function startUpdateServer(root) {
  const dir = path.join(root, "update-server");
  fs.mkdirSync(dir, { recursive: true });
  const keyFile = path.join(dir, "tls-key.pem");
  const certFile = path.join(dir, "tls-cert.pem");
  execFileSync("/usr/bin/openssl", [
    "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
    "-keyout", keyFile, "-out", certFile, "-subj", "/CN=127.0.0.1", "-days", "2",
    "-addext", "subjectAltName=IP:127.0.0.1", "-addext", "basicConstraints=critical,CA:TRUE",
  ], { stdio: "ignore" });
  const { publicKey, privateKey } = crypto.generateKeyPairSync("ed25519");
  const keyHex = publicKey.export({ format: "der", type: "spki" }).subarray(-32).toString("hex");

  const routes = new Map();
  const holds = new Map();
  const server = https.createServer({ key: fs.readFileSync(keyFile), cert: fs.readFileSync(certFile) }, async (req, res) => {
    const pathname = new URL(req.url, "https://x").pathname;
    if (holds.has(pathname)) await holds.get(pathname).gate;
    const body = routes.get(pathname);
    if (body === undefined) {
      res.writeHead(404, { "content-length": 0 });
      return res.end();
    }
    res.writeHead(200, { "content-length": body.length });
    res.end(body);
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  const origin = `https://127.0.0.1:${server.address().port}`;

  const route = (p, body) => routes.set(p, Buffer.isBuffer(body) ? body : Buffer.from(body));
  // Fields every later manifest carries unless a call names them (the player's game jar, ...).
  let base = {};
  // A signed manifest with the given extra fields (newsUrl, ...).
  const setManifest = (fields = {}) => {
    const manifest = Buffer.from(JSON.stringify({
      schema: 1, build: 5, builtAgainstJarSha256: "a".repeat(64), classReleaseTarget: 17,
      server: { host: "h", connectPort: 1, queryPort: 2, name: "n" }, requiredServerBuild: 1, files: [], ...base, ...fields,
    }));
    route("/release/manifest.json", manifest);
    route("/release/manifest.json.sig", crypto.sign(null, manifest, privateKey));
  };
  setManifest();
  // The launcher's release feed: by default it offers nothing newer than the running 0.8.0.
  route("/update/latest.json", JSON.stringify({ version: "0.8.0", notes: "", platforms: {} }));
  return {
    origin,
    url: (p) => origin + p,
    route,
    unroute: (p) => routes.delete(p),
    // Requests for `p` wait until the returned function is called; they are then answered
    // from the routes as they stand at that moment.
    hold: (p) => {
      let release;
      const gate = new Promise((r) => (release = r));
      holds.set(p, { gate });
      return () => {
        holds.delete(p);
        release();
      };
    },
    setManifest,
    // The signed-index envelope {payload, sig} over prefix + payload, signed with the
    // manifest's key (as the films index is).
    signedEnvelope: (payload, prefix = "") => signedEnvelope(privateKey, payload, prefix),
    setBase(fields) {
      base = { ...fields };
      setManifest();
    },
    unroute: (p) => routes.delete(p),
    bridgeArgs: ["--update-server", origin, "--manifest-key", keyHex, "--ca", certFile],
    close: () => new Promise((resolve) => server.close(resolve)),
  };
}
