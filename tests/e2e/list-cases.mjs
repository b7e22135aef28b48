// Lists the cases of end-to-end scenario files, one line each: "<scenario>\t<slug>\t<pattern>",
// where <scenario> is the file's name without ".test.mjs", <slug> a short name for CTest, and
// <pattern> a --test-name-pattern that matches that case alone (every character other than a
// letter, digit or space stands as "." so that the pattern needs no quoting in CMake).
//
//   node list-cases.mjs <file.test.mjs>...
//
// The files are loaded by the test runner itself with a pattern that matches nothing: every
// top-level case is reported as skipped and no case body runs. The same file serves as the
// runner's reporter when BV_LIST_CASES_REPORTER is set.
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

export default async function* reporter(source) {
  for await (const event of source) {
    if (event.type !== 'test:pass' && event.type !== 'test:fail') continue;
    const { name, nesting, file } = event.data;
    if (nesting === 0 && file) yield JSON.stringify({ file, name }) + '\n';
  }
}

function slug(name) {
  const words = name.toLowerCase().replace(/[^a-z0-9]+/g, ' ').trim().split(' ');
  let out = '';
  for (const w of words) {
    if (out && out.length + 1 + w.length > 40) break;
    out += (out ? '_' : '') + w;
  }
  return out || 'case';
}

if (!process.env.BV_LIST_CASES_REPORTER && process.argv[1] === fileURLToPath(import.meta.url)) {
  const files = process.argv.slice(2).map((f) => path.resolve(f));
  const scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'bv-list-cases-'));
  // The scenario files refuse to load without the variables that CTest gives them; nothing
  // is started, so any value does.
  const env = { ...process.env, BV_LIST_CASES_REPORTER: '1', BV_E2E_ARTIFACTS: scratch };
  for (const v of ['BV_PROGRAM', 'BV_TEST_PROGRAM', 'BV_SOURCE_DIR', 'BV_TRAY_HOST',
                   'BV_RESTART_RECORDER', 'BV_SILENT_NAMES', 'BV_APP_ID', 'BV_SIGN_IN_HOST',
                   'BV_LUMARET', 'BV_LAUNCHER_ENTRY', 'BV_IDLE_PROBE']) {
    env[v] ??= 'unused';
  }
  env.BV_PEERS_DIR ??= path.join(path.dirname(fileURLToPath(import.meta.url)), '..', 'peers');
  const r = spawnSync(process.execPath, ['--test', '--test-concurrency=4', '--test-name-pattern=(?!)',
                                         `--test-reporter=${fileURLToPath(import.meta.url)}`,
                                         ...files], { env, encoding: 'utf8' });
  fs.rmSync(scratch, { recursive: true, force: true });
  const found = r.stdout.split('\n').filter(Boolean).map((l) => JSON.parse(l));
  const lines = [];
  for (const file of files) {
    const scenario = path.basename(file).replace(/\.test\.mjs$/, '');
    const cases = found.filter((c) => c.file === file);
    if (!cases.length) {
      process.stderr.write(`${file}: no cases found\n${r.stderr}`);
      process.exit(1);
    }
    const used = new Set();
    for (const { name } of cases) {
      let s = slug(name);
      for (let n = 2; used.has(s); n++) s = `${slug(name)}_${n}`;
      used.add(s);
      lines.push(`${scenario}\t${s}\t^${name.replace(/[^A-Za-z0-9 ]/g, '.')}$`);
    }
  }
  process.stdout.write(lines.join('\n') + '\n');
}
