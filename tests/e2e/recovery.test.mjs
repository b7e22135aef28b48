// The website's page when things go wrong under it, each case from its own program start: its web
// process dies, it opens windows from script, and the server redirects it to an address that the
// program never opens.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { test } from 'node:test';
import { fakeBrowser, makeHome, startProgram, startWebsite, waitFor, webProcesses } from './harness.mjs';

async function siteShown(t, name, { home } = {}) {
  const site = await startWebsite({ mode: 'ok' });
  t.after(() => site.close());
  const p = await startProgram({ name, home,
                                 env: { BRIVANO_ENV: 'local', BRIVANO_LOCAL_URL: site.origin } });
  t.after(() => p.stop());
  await site.report((r) => r.what === 'loaded');
  await p.waitPage('main', 'the website shown', (s) => s.phase === 'ready');
  return { site, p };
}

const lines = (text) => text.split('\n').map((l) => l.trim()).filter(Boolean);

test('its web process dies: the problem screen, and "Try again" recovers', async (t) => {
  const { site, p } = await siteShown(t, 'process-ended');
  // The own page's process starts with the main window; the website's comes after the probe.
  const processes = await webProcesses(p.pid);
  assert.ok(processes.length >= 2, JSON.stringify(processes));
  process.kill(processes[processes.length - 1].pid, 'SIGKILL');

  const problem = await p.waitPage('main', 'the problem screen', (s) => s.phase === 'problem');
  assert.deepEqual(lines(problem.text), ["Something's not right",
    "Brivano Vesk isn't responding properly. Try again in a moment.", 'Try again']);
  await waitFor('the line on standard error',
                () => /The web process of website-1 ended: it crashed\./.test(p.stderr));
  assert.ok(p.running);
  await new Promise((r) => setTimeout(r, 1500));  // the section's rise-in, painted late
  await p.screenshot('process-ended-1-problem.png');

  const loadsBefore = site.reports.filter((r) => r.what === 'loaded').length;
  p.script('main', "document.getElementById('retry').click();");
  await p.waitPage('main', 'the website shown again', (s) => s.phase === 'ready');
  await site.report((r) => r.what === 'loaded' &&
                           site.reports.filter((x) => x.what === 'loaded').length > loadsBefore);
  const answer = await site.act({ kind: 'invoke', cmd: 'window:is_maximized' });
  assert.deepEqual([answer.ok, answer.value], [true, false]);
  await new Promise((r) => setTimeout(r, 1000));  // painting lags under software rendering
  await p.screenshot('process-ended-2-recovered.png');
});

test('the own page\'s web process dies: the page loads again', async (t) => {
  const { p } = await siteShown(t, 'own-process-ended');
  const processes = await webProcesses(p.pid);
  process.kill(processes[0].pid, 'SIGKILL');
  await waitFor('the line on standard error',
                () => /The web process of main ended: it crashed\./.test(p.stderr));
  // The page polls again and shows the website once more.
  fs.rmSync(`${p.home}/pages/main.json`, { force: true });
  await p.waitPage('main', 'the page back, the website shown', (s) => s.phase === 'ready');
  assert.ok(p.running);
});

test('a window opened from script goes to the default browser, once a click', async (t) => {
  const home = makeHome('window-open');
  const log = fakeBrowser(home);
  const { site, p } = await siteShown(t, 'window-open', { home });
  // The click's handler goes on calling window.open, at once and from timers.
  await site.act({ kind: 'arm', url: 'https://window-open.example/from-script?n=1', flood: 200 });
  await new Promise((r) => setTimeout(r, 1000));  // painting lags under software rendering
  // A real click: a script may open a window only from the user's gesture.
  await p.xdotool('mousemove', '1130', '700');
  await p.xdotool('click', '1');
  const opened = await site.report((r) => r.what === 'opened');
  assert.equal(opened.result, 'null', 'the web view itself never opens a window');
  const asked = await waitFor('the browser', () =>
    fs.existsSync(log) && lines(fs.readFileSync(log, 'utf8'))[0]);
  assert.equal(asked, 'https://window-open.example/from-script?n=1');
  await new Promise((r) => setTimeout(r, 4000));
  assert.deepEqual(lines(fs.readFileSync(log, 'utf8')), [asked], 'one browser start');
  assert.equal(lines(p.stderr).filter((l) => /^Dropped \d+ request\(s\) of website-1 to open/.test(l))
    .length, 1, p.stderr);
  assert.equal(p.page('main').phase, 'ready');
});

// A server redirect that the engine or the navigation policy refuses has already dropped the
// site's page (data:, about:blank) or ends in the engine's own error (ftp:): the site's last page
// loads again, and when the same happens again at once, the problem screen shows instead.
for (const to of ['data', 'blank', 'ftp']) {
  test(`a server redirect to ${to}: the site again, then the problem screen`, async (t) => {
    const { site, p } = await siteShown(t, `redirect-${to}`);
    const loaded = () => site.reports.filter((r) => r.what === 'loaded').length;
    await site.act({ kind: 'navigate', url: `/to-${to}` });
    await site.report(() => loaded() === 2);
    await p.waitPage('main', 'the site again', (s) => s.phase === 'ready');
    // The line and the page's report come by different ways: either may be first.
    await waitFor('the line on standard error',
                  () => /website-1 left the website; loading its last page again\./.test(p.stderr));
    const answer = await site.act({ kind: 'invoke', cmd: 'window:is_maximized' });
    assert.deepEqual([answer.ok, answer.value], [true, false]);

    await site.act({ kind: 'navigate', url: `/to-${to}` });
    const problem = await p.waitPage('main', 'the problem screen', (s) => s.phase === 'problem');
    assert.deepEqual(lines(problem.text), ["Something's not right",
      "Brivano Vesk isn't responding properly. Try again in a moment.", 'Try again']);
    assert.equal(loaded(), 2);
    await new Promise((r) => setTimeout(r, 1500));  // the section's rise-in, painted late
    await p.screenshot(`redirect-${to}-problem.png`);
    p.script('main', "document.getElementById('retry').click();");
    await site.report(() => loaded() === 3);
    await p.waitPage('main', 'the site after "Try again"', (s) => s.phase === 'ready');
  });
}
