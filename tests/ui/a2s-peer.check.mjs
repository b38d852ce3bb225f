// Our test query server read by an independent Source-query client (steam-server-query
// from npm), so that the launcher's client and the test server cannot merely agree with
// each other. Run by ctest as a2s_peer with CVH_A2S_SERVER set.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { once } from 'node:events';
import { queryGameServerInfo, queryGameServerRules } from 'steam-server-query';

async function startServer(args = []) {
  const child = spawn(process.env.CVH_A2S_SERVER, args, { stdio: ['pipe', 'pipe', 'inherit'] });
  const [line] = await once(child.stdout, 'data');
  const m = /listening on (127\.0\.0\.1:\d+)/.exec(line.toString());
  assert.ok(m, `unexpected first line: ${line}`);
  return { address: m[1], stop: () => child.stdin.end() };
}

test('info and rules with challenges', async () => {
  const server = await startServer(['--name', 'Corvanth | Knox Country RP [EU]',
    '--rule', 'description=CVHPATCH-41', '--rule', 'cvhws=1765000000', '--rule', 'version=42.13.1']);
  try {
    const info = await queryGameServerInfo(server.address, 1, 2000);
    assert.equal(info.name, 'Corvanth | Knox Country RP [EU]');
    assert.equal(info.map, 'Muldraugh, KY');
    assert.equal(info.game, 'Project Zomboid');
    assert.equal(info.players, 7);
    assert.equal(info.maxPlayers, 64);
    assert.equal(info.version, '42.13.1');
    const rules = await queryGameServerRules(server.address, 1, 2000);
    assert.deepEqual(rules.rules, [
      { name: 'description', value: 'CVHPATCH-41' },
      { name: 'cvhws', value: '1765000000' },
      { name: 'version', value: '42.13.1' },
    ]);
  } finally {
    server.stop();
  }
});

test('a silent server gives the client nothing', async () => {
  const server = await startServer(['--silent']);
  try {
    await assert.rejects(queryGameServerInfo(server.address, 1, 300));
  } finally {
    server.stop();
  }
});
