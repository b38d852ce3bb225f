// A loopback HTTPS update server for the page tests: certificates made with the openssl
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

// `host` is the name the launcher is given for the server (it listens on 127.0.0.1 either
// way): Wine's certificate check refuses a name that is an IP address, so the Windows
// launcher gets "localhost".
export async function startUpdateServer(root, { host = "127.0.0.1" } = {}) {
  const dir = path.join(root, "update-server");
  fs.mkdirSync(dir, { recursive: true });
  const keyFile = path.join(dir, "tls-key.pem");
  const certFile = path.join(dir, "tls-cert.pem");
  const caFile = path.join(dir, "tls-ca.pem");
  const openssl = (...args) => execFileSync("/usr/bin/openssl", args, { cwd: dir, stdio: "ignore" });
  // A test CA and a server certificate it signs, as a real deployment's chain is: Wine's
  // WinHTTP refuses a self-signed server certificate for its name whatever CA the launcher
  // trusts. RSA keys, since Wine's chain check now and then refuses a valid P-256 signature.
  openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "ca.key", "-out", caFile, "-days", "2",
    "-subj", "/CN=cvh page test CA", "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign");
  openssl("req", "-newkey", "rsa:2048", "-nodes", "-keyout", keyFile, "-out", "server.csr", "-subj", "/CN=127.0.0.1");
  fs.writeFileSync(path.join(dir, "ext.cnf"), "subjectAltName=IP:127.0.0.1,DNS:localhost\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n");
  openssl("x509", "-req", "-in", "server.csr", "-CA", caFile, "-CAkey", "ca.key", "-CAcreateserial", "-out", certFile, "-days", "2", "-extfile", "ext.cnf");
  const { publicKey, privateKey } = crypto.generateKeyPairSync("ed25519");
  const keyHex = publicKey.export({ format: "der", type: "spki" }).subarray(-32).toString("hex");

  const routes = new Map();
  const holds = new Map();
  const server = https.createServer({ key: fs.readFileSync(keyFile), cert: fs.readFileSync(certFile) }, async (req, res) => {
    const pathname = new URL(req.url, "https://x").pathname;
    if (holds.has(pathname)) {
      const held = holds.get(pathname);
      held.arrived();
      await held.gate;
    }
    const body = routes.get(pathname);
    if (body === undefined) {
      res.writeHead(404, { "content-length": 0 });
      return res.end();
    }
    res.writeHead(200, { "content-length": body.length });
    res.end(body);
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  const origin = `https://${host}:${server.address().port}`;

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
    // from the routes as they stand at that moment. Its `reached` resolves once a request
    // for `p` is waiting.
    hold: (p) => {
      let release, arrived;
      const gate = new Promise((r) => (release = r));
      const reached = new Promise((r) => (arrived = r));
      holds.set(p, { gate, arrived });
      const free = () => {
        holds.delete(p);
        release();
      };
      free.reached = reached;
      return free;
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
    bridgeArgs: ["--update-server", origin, "--manifest-key", keyHex, "--ca", caFile],
    close: () => new Promise((resolve) => server.close(resolve)),
  };
}
