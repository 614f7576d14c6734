// A typed client generated from the description the server serves, with
// openapi-typescript, type-checks a front end's calls of three routes with
// tsc, and refuses calls the API does not have.  Run: node --test tests/interop/typed_client.test.mjs
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { copyFile, mkdtemp, rm, writeFile } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import openapiTS, { astToString } from 'openapi-typescript';
import { REPO, startServer } from './server_harness.mjs';

let server;
let dir;

before(async () => {
  server = await startServer();
  dir = await mkdtemp(join(tmpdir(), 'tavrin-typed-'));
  const { status, body } = await server.json('GET', '/api/openapi.json');
  assert.equal(status, 200);
  await writeFile(join(dir, 'openapi.ts'), astToString(await openapiTS(body)));
  for (const file of ['client.ts', 'misuse.ts']) await copyFile(join(REPO, 'tests', 'interop', 'typed_client', file), join(dir, file));
});

after(async () => {
  await server?.stop();
  if (dir) await rm(dir, { recursive: true, force: true });
});

function typeCheck(file) {
  const tsc = join(REPO, 'node_modules', '.bin', 'tsc');
  const done = spawnSync(tsc, ['--noEmit', '--strict', '--target', 'es2022', '--module', 'esnext',
    '--moduleResolution', 'bundler', '--lib', 'es2022,dom', join(dir, file)], { encoding: 'utf8', timeout: 120000 });
  return { status: done.status, output: done.stdout + done.stderr };
}

test('a front end\'s calls of three routes type-check against the generated client', () => {
  const { status, output } = typeCheck('client.ts');
  assert.equal(status, 0, output);
});

test('the generated client refuses a misspelt field, a missing member and a wrong type', () => {
  const { status, output } = typeCheck('misuse.ts');
  assert.notEqual(status, 0, output);
  assert.match(output, /'wats' does not exist/);
  assert.match(output, /Property 'uptime' does not exist/);
  assert.match(output, /Type '"error"' is not assignable to type '"off" \| "on"'/);
});
