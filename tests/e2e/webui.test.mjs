// End-to-end browser tests of the operator's app against the real server (started by run.sh).
// They run in order and share one browser: set-up → login → data → bitstreams → viewer → zip →
// settings. Each test names the server endpoints it relies on; a test that needs what an earlier
// one made fails with a note naming it.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { BASE, TMP, launch, readZip, shoot } from './lib.mjs';

const FIRST_PASSWORD = 'first-password-123';
const NEW_PASSWORD = 'second-password-456';
const ARTIFACT = '250-12-sum-1024';
const fixtures = new URL('./fixtures/', import.meta.url).pathname;

let ctx;
let page;
let mockSession = '';
let configUploaded = false;
const serverErrors = [];

async function loginWith(password) {
  await page.goto(`${BASE}/login`);
  await page.locator('input[type=password]').fill(password);
  await page.locator('button[type=submit], input[type=submit]').first().click();
}

before(async () => {
  ctx = await launch();
  page = await ctx.newPage();
  page.on('pageerror', (e) => serverErrors.push(`page error: ${e.message}`));
});

after(async () => {
  await ctx?.close();
});

describe('operator app', () => {
  // needs: gate (302 → /setup), GET /setup, POST /api/setup, static files
  test('initial set-up sets the password and opens the app', async () => {
    await page.goto(`${BASE}/`);
    await page.waitForURL(`${BASE}/setup`);
    await shoot(page, 'setup');
    const fields = page.locator('input[type=password]');
    await fields.nth(0).fill(FIRST_PASSWORD);
    await fields.nth(1).fill(FIRST_PASSWORD);
    await page.locator('button[type=submit], input[type=submit]').first().click();
    await page.waitForURL(`${BASE}/`);
    await page.getByRole('navigation').getByRole('link', { name: 'データ' }).waitFor();
    for (const area of ['観測', 'コンソール', 'データ', 'ビットストリーム', 'デバイス', '設定']) {
      assert.ok(await page.getByRole('navigation').getByRole('link', { name: area }).isVisible(), area);
    }
  });

  // needs: POST /api/logout, GET /login, POST /api/login, gate 401 for API calls
  test('logout, the 401 redirect and login again', async () => {
    await page.getByTestId('logout').click();
    await page.waitForURL(`${BASE}/login`);
    await shoot(page, 'login');
    await loginWith(FIRST_PASSWORD);
    await page.waitForURL(`${BASE}/`);

    // A login that is gone sends the next API call's page to the login form.
    await page.goto(`${BASE}/#/data`);
    await page.getByRole('heading', { name: 'データ' }).waitFor();
    await ctx.clearCookies();
    await page.getByRole('button', { name: /更新/ }).click();
    await page.waitForURL(`${BASE}/login`);
    await loginWith(FIRST_PASSWORD);
    await page.waitForURL(`${BASE}/`);
  });

  // A hash change that lands while the app is still starting (right after its first render)
  // must still switch the page.
  test('a page switch during start-up is not lost', async () => {
    const p = await ctx.newPage();
    await p.addInitScript(() => {
      document.addEventListener('DOMContentLoaded', () => {
        if (location.pathname === '/' && location.hash === '') location.hash = '#/settings';
      });
    });
    await p.goto(`${BASE}/`);
    await p.getByRole('heading', { name: '設定', level: 1 }).waitFor({ timeout: 5000 });
    await p.close();
  });

  // needs: GET /api/observation/status, /api/run, /api/devices (any answer: 404 shows the card)
  test('every area opens without breaking the app', async () => {
    for (const [hash, heading] of [
      ['#/observation', '観測'],
      ['#/console', 'コンソール'],
      ['#/devices', 'デバイス'],
    ]) {
      await page.goto(`${BASE}/${hash}`);
      try {
        await page.getByRole('heading', { name: heading, level: 1 }).waitFor();
      } catch (e) {
        // Keep what the browser showed instead: a flake here is otherwise hard to read.
        await shoot(page, `failed-${hash.slice(2)}`).catch(() => {});
        throw new Error(`${heading}: no heading at ${page.url()}: ${e.message}`);
      }
      await page.waitForFunction(() => !document.querySelector('main .spinner'));
      await shoot(page, hash.slice(2));
    }
  });

  // needs: GET/POST /api/devices, POST /api/devices/check, POST /api/devices/sshkey
  test('add, check, edit and remove a device that cannot be reached', async () => {
    // Port 1 on loopback: nothing answers, so every SSH attempt fails at once.
    const HOST = '127.0.0.1:1';
    const savedHosts = () =>
      page.evaluate(async () => (await (await fetch('/api/devices')).json()).map((d) => `${d.user}@${d.host}`));

    await page.goto(`${BASE}/#/devices`);
    await page.getByRole('heading', { name: 'デバイス', level: 1 }).waitFor();
    await page.getByTestId('dev-add').click();
    const form = page.getByTestId('dev-form');
    // A host the server would refuse as an SSH target is stopped in the form.
    await page.getByTestId('dev-host').fill('-oProxyCommand=x');
    await page.getByTestId('dev-save').click();
    await form.getByRole('alert').filter({ hasText: 'ホストに使えるのは' }).waitFor();
    assert.deepEqual(await savedHosts(), []);

    await page.getByTestId('dev-host').fill(HOST);
    await page.getByTestId('dev-save').click();
    await form.waitFor({ state: 'detached' });
    const row = page.locator(`tr[data-host="${HOST}"]`);
    await row.waitFor();
    assert.deepEqual(await savedHosts(), [`root@${HOST}`]);

    await row.getByRole('button', { name: `確認: root@${HOST}` }).click();
    const verdict = row.locator('[data-col=check] [data-verdict]:not([data-verdict=running])');
    await verdict.waitFor();
    assert.equal(await verdict.getAttribute('data-verdict'), 'error');
    const shown = await verdict.textContent();
    assert.match(shown, /offline/);
    assert.match(shown, /ssh/i, 'the failure text of the SSH run is shown');

    // The password goes to the server once and does not stay in the field.
    await row.getByRole('button', { name: `SSH 鍵登録: root@${HOST}` }).click();
    const keyDialog = page.getByTestId('dev-sshkey');
    await page.getByTestId('dev-password').fill('board-password');
    await keyDialog.getByRole('button', { name: '登録' }).click();
    const keyResult = page.getByTestId('dev-sshkey-result');
    await keyResult.waitFor();
    assert.equal(await keyResult.getAttribute('data-ok'), 'false');
    assert.match(await keyResult.textContent(), /SSH接続（パスワード認証）に失敗しました/);
    assert.equal(await page.getByTestId('dev-password').inputValue(), '');
    await keyDialog.getByRole('button', { name: '閉じる' }).click();
    await shoot(page, 'devices');

    await row.getByRole('button', { name: `編集: root@${HOST}` }).click();
    await page.getByTestId('dev-host').fill('127.0.0.1:2');
    await page.getByTestId('dev-model').selectOption('250');
    await page.getByTestId('dev-save').click();
    const edited = page.locator('tr[data-host="127.0.0.1:2"]');
    await edited.waitFor();
    await row.waitFor({ state: 'detached' });
    assert.deepEqual(await savedHosts(), ['root@127.0.0.1:2']);
    assert.match(await edited.textContent(), /STEMlab 250/);

    await edited.getByRole('button', { name: '削除: root@127.0.0.1:2' }).click();
    await page.getByRole('dialog').getByRole('button', { name: '削除' }).click();
    await edited.waitFor({ state: 'detached' });
    await page.getByText('登録されたデバイスはありません。').waitFor();
    assert.deepEqual(await savedHosts(), []);
  });

  // needs: POST /api/data/mock, GET /api/data, GET /api/data/parse (404 text without config)
  test('mock data shows in the data browser', async () => {
    await page.goto(`${BASE}/#/data`);
    await page.getByTestId('create-mock').click();
    const row = page.locator('tr[data-session]').filter({ hasText: ARTIFACT }).first();
    await row.waitFor();
    mockSession = await row.getAttribute('data-session');
    assert.match(mockSession, /^\d{8}-\d{6}$/);
    const files = page.locator(`tr[id="files-${mockSession}"] tr[data-file]`);
    await files.first().waitFor();
    const names = await files.evaluateAll((rows) => rows.map((r) => r.getAttribute('data-file')));
    assert.deepEqual(
      names.map((n) => path.extname(n)),
      ['.bin', '.csv', '.png'],
    );
    await shoot(page, 'data');

    // Without the bitstream configuration the viewer shows the server's own text.
    await page.locator(`tr[data-file$=".bin"]`).first().getByRole('link', { name: /表示/ }).click();
    const err = page.getByTestId('viewer-error');
    await err.waitFor();
    assert.match(await err.textContent(), /bitstream config not found/);
  });

  // needs: GET /api/bitstreams/profiles, GET /api/bitstreams, POST /api/bitstreams/upload,
  //        POST /api/bitstreams/delete, GET /api/bitstreams/config
  test('upload and delete a bitstream file', async () => {
    const bin = path.join(TMP, `${ARTIFACT}.bit.bin`);
    const bytes = crypto.randomBytes(64 * 1024);
    fs.writeFileSync(bin, bytes);
    const digest = crypto.createHash('sha256').update(bytes).digest('hex');

    await page.goto(`${BASE}/#/bitstreams`);
    const row = page.locator(`tr[data-artifact="${ARTIFACT}"]`);
    await row.waitFor();
    await page.getByTestId('bs-file').setInputFiles([bin, path.join(fixtures, `${ARTIFACT}.json`)]);
    await page.getByTestId('bs-upload').click();
    await page.getByTestId('bs-message').filter({ hasText: `${ARTIFACT}.bit.bin` }).waitFor();

    await row.locator('[data-col=has-bin] .badge.ok').waitFor();
    assert.ok(await row.locator('[data-col=has-json] .badge.ok').isVisible());
    const shown = await row.textContent();
    assert.ok(shown.includes(`${digest.slice(0, 8)}…${digest.slice(-8)}`), `short digest in ${shown}`);
    assert.ok(shown.includes('manifest 未配布'), 'no manifest in the fixture configuration');

    await row.getByRole('button', { name: /設定 JSON/ }).click();
    const dialog = page.getByRole('dialog');
    assert.match(await dialog.locator('pre').textContent(), /"sampling_freq_hz": 250000000/);
    await dialog.getByRole('button', { name: '閉じる' }).click();
    await shoot(page, 'bitstreams');

    await row.getByRole('button', { name: /\.bit\.bin を削除/ }).click();
    await page.getByRole('dialog').getByRole('button', { name: '削除' }).click();
    await row.locator('[data-col=has-bin] .badge.ok').waitFor({ state: 'detached' });
    assert.ok(await row.locator('[data-col=has-json] .badge.ok').isVisible(), 'the .json stays');
    configUploaded = true;
  });

  // needs: POST /api/bitstreams/download (event stream); a bitstream server played by this test
  test('download a profile from the bitstream server with its live log', async () => {
    const bytes = crypto.randomBytes(32 * 1024);
    const digest = crypto.createHash('sha256').update(bytes).digest('hex');
    const config = JSON.parse(fs.readFileSync(path.join(fixtures, `${ARTIFACT}.json`), 'utf8'));
    const served = {
      [`/${ARTIFACT}.bit.bin`]: bytes,
      [`/${ARTIFACT}.json`]: Buffer.from(JSON.stringify({ ...config, sha256: digest })),
    };
    const server = http.createServer((req, res) => {
      const body = served[req.url];
      if (!body) {
        res.writeHead(404).end();
        return;
      }
      res.writeHead(200, { 'Content-Length': body.length, 'Last-Modified': new Date(Date.UTC(2026, 0, 2)).toUTCString() });
      res.end(body);
    });
    await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
    try {
      const url = `http://127.0.0.1:${server.address().port}`;
      await page.goto(`${BASE}/#/bitstreams`);
      const row = page.locator(`tr[data-artifact="${ARTIFACT}"]`);
      await row.waitFor();
      await page.getByLabel(/取得元 URL/).fill(url);
      await row.getByRole('button', { name: /サーバーから取得/ }).click();
      await page.locator('[data-testid=stream-log][data-state=ok]').waitFor();
      const log = await page.getByTestId('stream-log').textContent();
      assert.ok(log.includes(`[INFO] Server base URL: ${url}`), log);
      assert.ok(log.includes('準備完了 (.bit.bin + .json)'), log);
      assert.ok(log.includes('1 成功, 0 失敗 / 1 全体'), log);

      await row.locator('[data-col=has-bin] .badge.ok').waitFor();
      const shown = await row.textContent();
      assert.ok(shown.includes(`${digest.slice(0, 8)}…${digest.slice(-8)}`), `short digest in ${shown}`);
      assert.ok(!shown.includes('manifest 未配布'), `the served .json carries the digest: ${shown}`);
      await shoot(page, 'bitstreams-download');
    } finally {
      server.close();
    }
  });

  // needs: GET /api/data/parse (with the uploaded configuration), GET /api/data/file, /data/ files
  test('the viewer reads a value at the cursor that matches the CSV', async () => {
    assert.ok(mockSession, 'needs the mock data of an earlier test');
    assert.ok(configUploaded, 'needs the bitstream configuration uploaded by an earlier test');
    await page.goto(`${BASE}/#/data`);
    const sessionRow = page.locator(`tr[data-session="${mockSession}"]`);
    await sessionRow.waitFor();
    if (!(await page.locator(`tr[id="files-${mockSession}"]`).isVisible())) {
      await sessionRow.getByRole('button', { name: /ファイル/ }).click();
    }
    await page.locator(`tr[data-file$=".bin"]`).first().getByRole('link', { name: /表示/ }).click();
    const plot = page.locator('.u-over');
    await plot.waitFor();
    const box = await plot.boundingBox();
    // The first echo burst sits near 0.45 µs of 8.192 µs.
    await page.mouse.move(box.x + box.width * (0.45 / 8.192), box.y + box.height / 2);
    await page.getByTestId('readout-x').waitFor();
    const readX = Number(/t = (-?[\d.]+) µs/.exec(await page.getByTestId('readout-x').textContent())[1]);
    const readV = Number(/(-?[\d.]+) V/.exec(await page.getByTestId('readout-y0').textContent())[1]);
    const index = Number(/#(\d+)/.exec(await page.getByTestId('readout').textContent())[1]);

    const csvName = (await page.locator('select option').allTextContents()).find((n) => n.endsWith('.csv'));
    const res = await page.request.get(`${BASE}/api/data/file?session=${encodeURIComponent(mockSession)}&file=${encodeURIComponent(csvName)}`);
    assert.equal(res.status(), 200);
    const [csvT, csvV] = (await res.text()).trim().split('\n')[index + 1].split(',').map(Number);
    assert.ok(Math.abs(readX - csvT) < 1e-4, `time ${readX} vs ${csvT}`);
    // The sample file holds volts × 8192 cut toward zero.
    assert.ok(Math.abs(readV - csvV) <= 1 / 8192 + 1e-5, `voltage ${readV} vs ${csvV}`);

    // Keyboard: the plot takes focus and the arrow key moves the cursor by one sample here.
    await page.getByTestId('plot').focus();
    await page.keyboard.press('ArrowRight');
    await page.waitForFunction((i) => document.querySelector('[data-testid=readout]')?.textContent?.includes(`#${i + 1}`), index);

    // Zoom with a drag, then reset.
    await page.mouse.move(box.x + box.width * 0.2, box.y + box.height / 2);
    await page.mouse.down();
    await page.mouse.move(box.x + box.width * 0.4, box.y + box.height / 2, { steps: 5 });
    await page.mouse.up();
    await page.getByRole('button', { name: 'リセット' }).waitFor({ state: 'visible' });
    assert.ok(await page.getByRole('button', { name: 'リセット' }).isEnabled(), 'zoomed in');
    await shoot(page, 'viewer');
    await page.getByRole('button', { name: 'リセット' }).click();
    assert.ok(await page.getByRole('button', { name: 'リセット' }).isDisabled());
    await page.locator('figure.png img').waitFor();
  });

  // needs: GET /api/data/download, POST /api/data/download-batch, viewer.html in the zip
  test('zip downloads hold the session files and a standalone viewer that works from disk', async () => {
    assert.ok(mockSession, 'needs the mock data of an earlier test');
    await page.goto(`${BASE}/#/data`);
    const row = page.locator(`tr[data-session="${mockSession}"]`);
    await row.waitFor();

    const [one] = await Promise.all([page.waitForEvent('download'), row.getByRole('button', { name: /ZIP/ }).click()]);
    assert.equal(one.suggestedFilename(), `session_${mockSession}.zip`);
    const onePath = path.join(TMP, 'one.zip');
    await one.saveAs(onePath);
    const entries = [...readZip(onePath).keys()].sort();
    assert.equal(entries.length, 4);
    assert.deepEqual(entries.map((n) => path.extname(n)).sort(), ['.bin', '.csv', '.html', '.png']);
    assert.ok(entries.includes('viewer.html'));

    await row.getByRole('checkbox').check();
    const [batch] = await Promise.all([page.waitForEvent('download'), page.getByTestId('zip-selected').click()]);
    assert.match(batch.suggestedFilename(), /^quelvane_batch_\d{8}-\d{6}\.zip$/);
    const batchPath = path.join(TMP, 'batch.zip');
    await batch.saveAs(batchPath);
    const zip = readZip(batchPath);
    const names = [...zip.keys()];
    assert.ok(names.includes('viewer.html'));
    assert.equal(names.filter((n) => n.startsWith(`${mockSession}/`)).length, 3);

    // Unzip the viewer and a CSV and open the viewer straight from disk, no server involved.
    const dir = fs.mkdtempSync(path.join(TMP, 'unzipped-'));
    fs.writeFileSync(path.join(dir, 'viewer.html'), zip.get('viewer.html'));
    const csv = names.find((n) => n.endsWith('.csv'));
    const csvPath = path.join(dir, path.basename(csv));
    fs.writeFileSync(csvPath, zip.get(csv));
    const viewer = await ctx.newPage();
    const requests = [];
    viewer.on('request', (r) => requests.push(r.url()));
    await viewer.goto(`file://${dir}/viewer.html`);
    await viewer.getByTestId('viewer-files').setInputFiles(csvPath);
    const over = viewer.locator('.u-over');
    await over.waitFor();
    const b = await over.boundingBox();
    await viewer.mouse.move(b.x + b.width / 2, b.y + b.height / 2);
    await viewer.getByTestId('readout-y0').waitFor();
    await shoot(viewer, 'standalone-viewer');

    // A .bin decodes once its bitstream configuration is picked along with it.
    const binName = names.find((n) => n.endsWith('.bin'));
    const binPath = path.join(dir, path.basename(binName));
    fs.writeFileSync(binPath, zip.get(binName));
    await viewer.getByTestId('viewer-files').setInputFiles([binPath, path.join(fixtures, `${ARTIFACT}.json`)]);
    await viewer.getByRole('button', { name: path.basename(binName) }).waitFor();
    await viewer.mouse.move(b.x + b.width * (0.45 / 8.192), b.y + b.height / 2);
    const binV = Number(/(-?[\d.]+) V/.exec(await viewer.getByTestId('readout-y0').textContent())[1]);
    const binIndex = Number(/#(\d+)/.exec(await viewer.getByTestId('readout').textContent())[1]);
    const csvV = Number(zip.get(csv).toString().trim().split('\n')[binIndex + 1].split(',')[1]);
    assert.ok(Math.abs(binV - csvV) <= 1 / 8192 + 1e-5, `standalone .bin ${binV} vs CSV ${csvV}`);
    await viewer.close();
    assert.deepEqual(
      requests.filter((u) => !u.startsWith('file:') && !u.startsWith('data:') && !u.startsWith('blob:')),
      [],
    );
  });

  // needs: GET/POST /api/settings, GET /api/version, POST /api/logout, POST /api/login
  test('change the password in the settings', async () => {
    await page.goto(`${BASE}/#/settings`);
    const form = page.getByTestId('password-form');
    await form.waitFor();
    await page.getByTestId('version').filter({ hasNotText: '—' }).waitFor();

    await form.getByLabel('現在のパスワード').fill('not-the-password');
    await form.getByLabel('新しいパスワード', { exact: true }).fill(NEW_PASSWORD);
    await form.getByLabel('新しいパスワード（確認）').fill(NEW_PASSWORD);
    await form.getByRole('button', { name: 'パスワードを変更' }).click();
    const msg = page.getByTestId('password-message');
    await msg.filter({ hasText: '現在のパスワードが正しくありません' }).waitFor();
    assert.equal(page.url(), `${BASE}/#/settings`, 'a wrong current password is no lost login');

    await form.getByLabel('現在のパスワード').fill(FIRST_PASSWORD);
    await form.getByRole('button', { name: 'パスワードを変更' }).click();
    await msg.filter({ hasText: 'パスワードを変更しました' }).waitFor();
    await shoot(page, 'settings');

    // This browser keeps working with its new cookie; the old password no longer opens the app.
    await page.goto(`${BASE}/#/data`);
    await page.getByTestId('sessions').waitFor();
    await page.getByTestId('logout').click();
    await page.waitForURL(`${BASE}/login`);
    await loginWith(FIRST_PASSWORD);
    await page.waitForTimeout(500);
    assert.equal(page.url(), `${BASE}/login`);
    await loginWith(NEW_PASSWORD);
    await page.waitForURL(`${BASE}/`);
  });

  // needs: static files, GET /api/data
  test('first render of the app (reported, not asserted)', async () => {
    const p = await ctx.newPage();
    await p.goto(`${BASE}/#/data`);
    await p.getByTestId('sessions').waitFor();
    const m = await p.evaluate(() => {
      const nav = performance.getEntriesByType('navigation')[0];
      const mark = (n) => performance.getEntriesByName(n)[0]?.startTime ?? null;
      return { domContentLoaded: nav.domContentLoadedEventEnd, shell: mark('app-shell-rendered'), listed: mark('data-listed') };
    });
    console.log(
      `first render: shell ${m.shell?.toFixed(0)} ms, data listed ${m.listed?.toFixed(0)} ms, DOMContentLoaded ${m.domContentLoaded.toFixed(0)} ms`,
    );
    await p.close();
    assert.deepEqual(serverErrors, []);
  });
});
