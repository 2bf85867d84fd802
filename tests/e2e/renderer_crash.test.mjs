// A page renderer that ends must not leave an empty window. The page posts an object nested
// 30,000 deep to the program, which ends its renderer; the window logs why and loads the page again
// in a new renderer, whose script talks to the program at once. A second end within a minute (the
// renderer killed, as the system's out-of-memory killer would) loads the start page; after a third
// the page is not loaded again: the window says what happened and how to restart, and its Restart
// starts the program again. WebKitWebDriver drops its session when the page's renderer ends, so what
// happens after is read from the program's trace log, its processes and the X display.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdtempSync, readdirSync, readFileSync, rmSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';

import { Driver, kalvoroBinary, until } from './webdriver.mjs';

// The object the issue found: 30,000 levels, posted to the window's message handler.
const POST_DEEP = `
  let o = {};
  const root = o;
  for (let i = 0; i < 30000; i++) { o.a = {}; o = o.a; }
  window.webkit.messageHandlers.kalvoro.postMessage(root).then(() => 0, () => 0);
  return true;
`;

// Processes whose parent is `pid`, with their command names.
function children(pid) {
  const out = [];
  for (const name of readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    try {
      const stat = readFileSync(`/proc/${name}/stat`, 'utf8');
      const ppid = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
      if (ppid === pid) out.push({ pid: Number(name), comm: stat.slice(stat.indexOf('(') + 1, stat.lastIndexOf(')')) });
    } catch {
      // ended meanwhile
    }
  }
  return out;
}

describe('a page renderer that ends', () => {
  let driver;
  let program;
  const tmp = mkdtempSync(path.join(os.tmpdir(), 'kalvoro-e2e-renderer-'));
  const trace = () => readFileSync(path.join(tmp, 'kalvoro-trace.log'), 'utf8').split('\n');
  // The trace lines after the n-th end of the renderer.
  const afterEnd = (n) => {
    const lines = trace();
    const ends = lines.map((l, i) => (l.includes(' renderer_terminated :: ') ? i : -1)).filter((i) => i >= 0);
    return ends.length < n ? null : { end: lines[ends[n - 1]], later: lines.slice(ends[n - 1] + 1) };
  };
  // The page's own trace lines ("fe:") that come once its script runs and reaches the program.
  const pageRan = (lines) => lines.some((l) => / fe:\w+ :: /.test(l));
  const renderer = () => children(program).find((c) => c.comm.startsWith('WebKitWebProces'));

  before(async () => {
    driver = await Driver.start({ env: { TMPDIR: tmp, XDG_DATA_HOME: path.join(tmp, 'data') } });
    await driver.newSession(kalvoroBinary(), ['--automation']);
    await until(() => driver.execute('return document.readyState === "complete" && !!window.__KALVORO__ && !!window.__kalvoroInvoke'), { what: 'the embedded page' });
    program = children(driver.proc.pid).find((c) => c.comm === 'kalvoro').pid;
  });

  after(async () => {
    await driver?.stop();
    rmSync(tmp, { recursive: true, force: true, maxRetries: 10, retryDelay: 200 });
  });

  it('logs a crash and loads the page again in a new renderer', async () => {
    const first = renderer();
    assert.ok(first, 'the page has a renderer');
    // The renderer ends while the script runs: the driver reports the call failed or its session gone.
    await driver.execute(POST_DEEP).catch(() => null);
    const seen = await until(() => {
      const a = afterEnd(1);
      return a && pageRan(a.later) && a;
    }, { what: 'the page running again after its renderer ended' });
    assert.match(seen.end, /renderer_terminated :: the page's renderer crashed at kalvoro-app:\/\/localhost\/\S* \(1 in the last minute\); reloading the page$/);
    const second = renderer();
    assert.ok(second && second.pid !== first.pid, `a new renderer: ${JSON.stringify([first, second])}`);
  });

  it('loads the start page after a second end within a minute, and does not loop after a third', async () => {
    process.kill(renderer().pid, 'SIGKILL');
    const seen = await until(() => {
      const a = afterEnd(2);
      return a && pageRan(a.later) && a;
    }, { what: 'the start page running after the second end' });
    assert.match(seen.end, /renderer crashed at \S+ \(2 in the last minute\); loading the start page$/);
    // The renderer of the start page, killed within the same minute.

    const third = renderer();
    process.kill(third.pid, 'SIGKILL');
    await until(() => afterEnd(3), { what: 'the third end in the trace log' });
    // Time for a reload that must not come.
    await new Promise((r) => setTimeout(r, 3000));
    const { end, later } = afterEnd(3);
    assert.match(end, /\(3 in the last minute\); not reloading$/);
    assert.equal(pageRan(later), false, later.join('\n'));
    assert.ok(children(program).length > 0 && readFileSync(`/proc/${program}/stat`, 'utf8'), 'the program is still running');
    assert.equal(renderer(), undefined, 'no renderer started again');
  });

  it('says in the window what happened and how to restart, and restarts when asked', async () => {
    await until(() => afterEnd(3).later.some((l) => l.includes(' renderer_notice :: the window shows the restart notice')), {
      what: 'the restart notice',
    });
    // The window says it by its title and its own text; the page is gone, so X reads the title.
    const id = await until(() => {
      const found = execFileSync('xdotool', ['search', '--onlyvisible', '--name', 'Kalvoro needs to restart'], { encoding: 'utf8' }).trim();
      return found.split('\n').filter(Boolean).at(-1);
    }, { what: 'the window titled with the notice' });
    // Restart has the focus: Return starts the program again, in order, and the page runs again.
    execFileSync('xdotool', ['windowfocus', '--sync', id]);
    execFileSync('xdotool', ['key', '--window', id, 'Return']);
    const launches = () => trace().filter((l) => l.includes(' main_entry :: ')).length;
    const before = launches();
    await until(() => trace().some((l) => l.includes(' restart :: starting again')), { what: 'the restart' });
    await until(() => launches() > before && renderer(), { what: 'the program started again with a page', attempts: 600 });
    const lines = trace();
    const again = lines.findLastIndex((l) => l.includes(' main_entry :: '));
    await until(() => pageRan(trace().slice(again)), { what: 'the page running after the restart', attempts: 600 });
  });
});
