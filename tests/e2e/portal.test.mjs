// A person's path through the portal, in a real browser, against the loopback stand-ins that
// run.sh starts (devstack: web-admin, sign-in provider, sample monitors).
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import { readFileSync } from 'node:fs';
import path from 'node:path';
import { promisify } from 'node:util';
import { chromium } from 'playwright-core';

const PORTAL = process.env.VESK_E2E_PORTAL;
const STATE = JSON.parse(readFileSync(process.env.VESK_E2E_STATE, 'utf8'));
const BIN = process.env.VESK_E2E_BIN;
const SHOTS = process.env.VESK_E2E_SHOTS;
const SESSION_COOKIE = 'vesk_auth';
const PENDING_COOKIE = 'vesk_auth_pending';
// A full round waits for the slow monitor to time out (12 s) before it ends.
const ROUND_MS = 45000;

const DEMO_CATALOGUE = 'accesos/restaurar';

let browser;

before(async () => {
  browser = await chromium.launch({
    executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
    headless: true,
    // Playwright gives every launch a fresh profile directory of its own.
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync'],
  });
});

after(async () => {
  await browser?.close();
});

async function control(route, body) {
  const res = await fetch(STATE.control_url + '/' + route, body === undefined ? {} : {
    method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body),
  });
  assert.equal(res.status, 200, `control ${route}`);
  return res.json();
}

async function newPage(viewport = { width: 1366, height: 900 }) {
  const context = await browser.newContext({ viewport, locale: 'es-ES' });
  const page = await context.newPage();
  return { context, page };
}

async function signIn(page, query = '') {
  await page.goto(PORTAL + '/login');
  await page.click('#google-login');
  await page.waitForURL(PORTAL + '/');
  if (query) await page.goto(PORTAL + '/' + query);
}

async function sessionToken(context) {
  return (await context.cookies(PORTAL)).find((c) => c.name === SESSION_COOKIE)?.value;
}

function assertHouseAttributes(cookies) {
  for (const c of cookies) {
    assert.equal(c.httpOnly, true, `${c.name} HttpOnly`);
    assert.equal(c.sameSite, 'Lax', `${c.name} SameSite`);
    assert.equal(c.path, '/', `${c.name} Path`);
  }
}

function card(page, name) {
  return page.locator('article.card', { has: page.locator('h4', { hasText: name }) });
}

async function waitForRound(page) {
  await page.waitForFunction(() => {
    const cards = document.querySelectorAll('#tarjetas .card');
    return cards.length > 0 && ![...cards].some((c) => c.dataset.estado === 'leyendo') &&
      !document.querySelector('#actualizar').disabled;
  }, null, { timeout: ROUND_MS });
}

function settings() {
  const env = {};
  for (const line of readFileSync(STATE.env_file, 'utf8').split('\n')) {
    const m = /^([a-z_]+)=(.*)$/.exec(line);
    if (m) env[m[1]] = m[2];
  }
  return env;
}

async function pendingToken(email, nombre, csrf) {
  const { stdout } = await promisify(execFile)(path.join(BIN, 'vesk-pending-token'),
    ['--email', email, '--nombre', nombre, '--csrf', csrf],
    { env: { ...process.env, ...settings() }, cwd: process.env.VESK_E2E_WORK });
  return stdout.trim();
}

describe('sign-in', () => {
  test('the login page links to the provider and shows the message of an error code', async () => {
    const { context, page } = await newPage();
    try {
      await page.goto(PORTAL + '/login');
      const href = await page.getAttribute('#google-login', 'href');
      const url = new URL(href);
      assert.equal(url.origin + url.pathname, STATE.google_auth_url);
      assert.equal(url.searchParams.get('redirect_uri'), PORTAL + '/auth/callback');
      assert.match(url.searchParams.get('state'), /^[0-9a-f]{32}$/);
      assert.equal(await page.locator('#error').count(), 0);
      const jar = await context.cookies(PORTAL);
      assert.deepEqual(jar.map((c) => c.name), ['vesk_oauth_state']);
      assertHouseAttributes(jar);
      await page.screenshot({ path: path.join(SHOTS, 'login.png') });

      await page.goto(PORTAL + '/login?error=cloud_offline');
      assert.equal((await page.textContent('#error')).trim(),
        '✖Error Crítico 503: Nube Administrativa Inalcanzable. Revisa tu conexión de red o contacta a soporte técnico.');
      await page.goto(PORTAL + '/login?error=otro');
      assert.equal(await page.locator('#error').count(), 0);
    } finally {
      await context.close();
    }
  });

  test('signing in through the provider opens the dashboard with a HttpOnly, Lax, root-path session cookie', async () => {
    const { context, page } = await newPage();
    try {
      await signIn(page);
      assert.equal(await page.title(), 'Monitoreo Central');
      assert.equal((await page.textContent('.rol')).trim(), 'Rol: admin');
      assert.equal(await page.locator('[data-is-admin="true"]').count(), 1);
      const jar = await context.cookies(PORTAL);
      // The state cookie went away with the callback; only the session remains.
      assert.deepEqual(jar.map((c) => c.name), [SESSION_COOKIE]);
      assert.ok(jar[0].value.length > 0);
      assertHouseAttributes(jar);
      // The page never hands the token to scripts.
      assert.equal((await page.content()).includes(jar[0].value), false);
    } finally {
      await context.close();
    }
  });

  test('signing out clears the session cookie and the dashboard is closed again', async () => {
    const { context, page } = await newPage();
    try {
      await signIn(page);
      await page.click('#salir');
      await page.waitForURL(PORTAL + '/login');
      assert.equal(await sessionToken(context), undefined);
      await page.goto(PORTAL + '/');
      assert.equal(page.url(), PORTAL + '/login');
    } finally {
      await context.close();
    }
  });

  test('a session revoked at the web-admin sends the page to /login at the next check', async () => {
    const { context, page } = await newPage();
    try {
      await signIn(page, '?verificacion=1&refresco=600');
      const token = await sessionToken(context);
      assert.ok(token);
      await control('revocar', { token });
      await page.waitForURL(PORTAL + '/login', { timeout: 20000 });
      assert.equal(await sessionToken(context), undefined);
    } finally {
      await context.close();
    }
  });
});

describe('dashboard with the demo catalogue', () => {
  let context, page;

  before(async () => {
    await control(DEMO_CATALOGUE, {});
    ({ context, page } = await newPage());
    await signIn(page);
    await waitForRound(page);
  });

  after(async () => {
    await context?.close();
  });

  // First, while nothing is opened or filtered.
  test('screenshot of the dashboard', async () => {
    await page.locator('#filtro').blur();
    await page.screenshot({ path: path.join(SHOTS, 'dashboard.png'), fullPage: true });
  });

  test('the catalogue shows routes as links, grouped, and keeps an entry it cannot read', async () => {
    const link = (name) => page.locator('#catalogo a', { hasText: name });
    assert.equal(await link('Panel de ventas').getAttribute('href'), STATE.monitores_url + '/panel/ventas');
    assert.equal(await link('Inventario').getAttribute('href'), STATE.monitores_url + '/panel/inventario');
    assert.equal(await link('Wiki interna').getAttribute('href'), STATE.monitores_url + '/wiki');
    const groups = await page.locator('#catalogo .grupo h3').allTextContents();
    for (const g of ['Comercial', 'Logística', 'Documentación', 'Producción', 'Heredados', 'otros'])
      assert.ok(groups.includes(g), `group ${g} in ${groups}`);
    const raw = page.locator('#catalogo .raw');
    assert.equal(await raw.count(), 1);
    assert.match(await raw.textContent(), /Entrada no reconocida.*"id":42/);
  });

  test('each monitor has a card with its level in colour, icon and word', async () => {
    const expected = {
      'web-1 (bloques de valores)': 'ok',
      'app-cluster (SPA con /api/metrics)': 'danger',
      'api-interna (JSON plano)': 'ok',
      'cache-1': 'warning',
      'analitica (cifras en vivo)': 'ok',
      'batch-1 (variable)': 'ok',
      'legacy-erp (lento)': 'sin-datos',
      'backup-1 (apagado)': 'sin-datos',
      'estado-api (sin métricas)': 'sin-datos',
      'portal-spa (sin API)': 'sin-datos',
      'intranet (sin cifras)': 'sin-datos',
    };
    assert.equal(await page.locator('#tarjetas .card').count(), Object.keys(expected).length);
    for (const [name, state] of Object.entries(expected))
      assert.equal(await card(page, name).getAttribute('data-estado'), state, name);

    const words = { ok: '✔ Normal', warning: '▲ Advertencia', danger: '✖ Peligro', 'sin-datos': '⊘ Sin datos' };
    for (const [name, state] of Object.entries(expected))
      assert.equal((await card(page, name).locator('header .nivel').textContent()).trim(), words[state], name);

    const web = card(page, 'web-1 (bloques de valores)');
    assert.deepEqual(await web.locator('.row .v').allTextContents(), ['12 %', '34 %', '56 %']);
    assert.equal(await web.locator('.max').textContent(), 'Máximo: 56 %');
    assert.equal(await web.locator('.docker').textContent(), 'Contenedores activos: 3');
    assert.match(await web.locator('.edad').textContent(), /^Leído a las \d\d:\d\d:\d\d/);

    const cache = card(page, 'cache-1');
    assert.equal(await cache.locator('.max').textContent(), 'Máximo: 87,5 %');
    assert.equal(await cache.locator('.row[data-kpi=cpu] .fill').getAttribute('class'), 'fill warning');

    // The servers format opens into one row per server.
    const cluster = card(page, 'app-cluster (SPA con /api/metrics)');
    assert.equal(await cluster.locator('details.detalle tbody tr').first().isVisible(), false);
    await cluster.locator('details.detalle summary').click();
    const rows = await cluster.locator('details.detalle tbody tr').allInnerTexts();
    assert.equal(rows.length, 2);
    assert.match(rows[0], /^web-1\s+40 %/);
    assert.match(rows[1], /^db-1\s+91,5 %.*Peligro/s);
  });

  test('failed readings explain their code in Spanish, with the diagnostic behind a toggle', async () => {
    const explanation = async (name) => ({
      code: await card(page, name).locator('.fallo').getAttribute('data-error'),
      text: await card(page, name).locator('.fallo').textContent(),
    });
    let e = await explanation('legacy-erp (lento)');
    assert.equal(e.code, 'timeout');
    assert.match(e.text, /no respondió a tiempo/);
    e = await explanation('backup-1 (apagado)');
    assert.match(e.text, /^Sin datos: No se pudo conectar con el monitor: \S/);
    e = await explanation('estado-api (sin métricas)');
    assert.equal(e.code, 'json_no_metrics');
    assert.match(e.text, /JSON, pero sin cifras/);
    e = await explanation('intranet (sin cifras)');
    assert.equal(e.code, 'no_kpis_found');
    assert.match(e.text, /no muestra cifras/);
    e = await explanation('portal-spa (sin API)');
    assert.equal(e.code, 'spa_no_api_found');
    assert.match(e.text, /aplicación de una sola página/);

    const spa = card(page, 'portal-spa (sin API)');
    assert.equal(await spa.locator('details.debug pre').isVisible(), false);
    await spa.locator('details.debug summary').click();
    const debug = JSON.parse(await spa.locator('details.debug pre').textContent());
    assert.equal(debug.spa_detected, true);
    assert.equal(debug.has_recursos_section, true);
    // A failure with no figures ever read shows none.
    assert.equal(await spa.locator('.bars').count(), 0);
  });

  test('the summary counts servers by state and a count filters the cards', async () => {
    const counts = Object.fromEntries(await page.locator('#resumen button').evaluateAll((bs) =>
      bs.map((b) => [b.dataset.estado, Number(b.querySelector('.n').textContent)])));
    assert.deepEqual(counts, { todos: 11, danger: 1, warning: 1, ok: 4, 'sin-datos': 5 });

    await page.click('#resumen button[data-estado=danger]');
    assert.deepEqual(await page.locator('#tarjetas .card:visible h4').allTextContents(), ['app-cluster (SPA con /api/metrics)']);
    assert.equal(await page.getAttribute('#resumen button[data-estado=danger]', 'aria-pressed'), 'true');
    await page.click('#resumen button[data-estado=danger]');
    assert.equal(await page.locator('#tarjetas .card:visible').count(), 11);

    await page.fill('#filtro', 'cache');
    assert.deepEqual(await page.locator('#tarjetas .card:visible h4').allTextContents(), ['cache-1']);
    assert.equal(await page.locator('#catalogo .entrada:visible').count(), 1);
    await page.fill('#filtro', '');
    assert.equal(await page.locator('#tarjetas .card:visible').count(), 11);
  });

  test('after the round the figures reach the web-admin as a report with the session token', async () => {
    const token = await sessionToken(context);
    let report;
    for (let i = 0; i < 50 && !report; i++) {
      const { reportes } = await control('estado');
      report = reportes.find((r) => r.token === token);
      if (!report) await new Promise((r) => setTimeout(r, 100));
    }
    assert.ok(report, 'a report with this session');
    const results = report.datos.datos.resultados;
    assert.equal(Object.keys(results).length, 11);
    const web = results[STATE.monitores_url + '/monitor'];
    assert.equal(web.nombre, 'web-1 (bloques de valores)');
    assert.equal(web.ok, true);
    assert.equal(web.level, 'ok');
    assert.equal(web.max, 56);
    const spa = results[STATE.monitores2_url + '/ui'];
    assert.equal(spa.error, 'spa_no_api_found');
    assert.equal('_debug' in spa, false);
  });
});

describe('dashboard when things go wrong', () => {
  after(async () => {
    await control(DEMO_CATALOGUE, {});
    await control('monitor/variable', { caido: false });
  });

  test('a monitor that stops answering keeps its last figures, greyed, with their age', async () => {
    await control('accesos', { servidores: [{ nombre: 'batch-1', monitor: '{monitores}/variable' }] });
    const { context, page } = await newPage();
    try {
      await signIn(page, '?refresco=1');
      const batch = card(page, 'batch-1');
      await page.waitForFunction(() => document.querySelector('article.card')?.dataset.estado === 'ok');
      assert.equal(await batch.locator('.bars.viejo').count(), 0);

      await control('monitor/variable', { caido: true });
      await page.waitForFunction(() => document.querySelector('article.card')?.dataset.estado === 'sin-datos');
      assert.equal(await batch.locator('.bars.viejo').count(), 1);
      assert.deepEqual(await batch.locator('.row .v').allTextContents(), ['25 %', '45 %', '65 %']);
      assert.match(await batch.locator('.edad[data-leido]').textContent(),
        /^Última lectura correcta: \d\d:\d\d:\d\d \(hace \d+ s\)⏱ Desactualizado$/);
      assert.match(await batch.locator('.fallo').textContent(), /No se pudo conectar con el monitor/);

      await control('monitor/variable', { caido: false });
      await page.waitForFunction(() => document.querySelector('article.card')?.dataset.estado === 'ok');
      assert.equal(await batch.locator('.bars.viejo').count(), 0);
      assert.equal(await batch.locator('.stale').count(), 0);
    } finally {
      await context.close();
    }
  });

  test('an empty catalogue gives a clear message and a retry that recovers', async () => {
    await control('accesos', []);
    const { context, page } = await newPage();
    try {
      await signIn(page);
      await page.waitForSelector('#aviso:not([hidden])');
      assert.match(await page.textContent('#aviso-texto'), /^No se pudo obtener el catálogo del Web-Admin/);
      assert.equal(await page.locator('#tarjetas .card').count(), 0);

      await control('accesos', { servidores: [{ nombre: 'api-interna', monitor: '{monitores}/flat' }] });
      await page.click('#reintentar');
      await page.waitForSelector('#aviso', { state: 'hidden' });
      await page.waitForFunction(() => document.querySelector('article.card')?.dataset.estado === 'ok');
    } finally {
      await context.close();
    }
  });

  test('refreshing pauses while the tab is hidden and catches up when it is shown', async () => {
    await control('accesos', { servidores: [{ nombre: 'api-interna', monitor: '{monitores}/flat' }] });
    const { context, page } = await newPage();
    try {
      await signIn(page, '?refresco=1');
      await page.waitForFunction(() => document.querySelector('article.card')?.dataset.estado === 'ok');
      let scrapes = 0;
      page.on('request', (r) => { if (r.url().endsWith('/api/scrape-kpis')) scrapes++; });
      const setHidden = (hidden) => page.evaluate((h) => {
        Object.defineProperty(document, 'hidden', { configurable: true, get: () => h });
        document.dispatchEvent(new Event('visibilitychange'));
      }, hidden);
      // Visible, it reads every second.
      await page.waitForRequest((r) => r.url().endsWith('/api/scrape-kpis'));
      await page.waitForFunction(() => !document.querySelector('#actualizar').disabled);
      await setHidden(true);
      scrapes = 0;
      // Three intervals hidden: no reading starts.
      await page.waitForTimeout(3000);
      assert.equal(scrapes, 0);
      const caughtUp = page.waitForRequest((r) => r.url().endsWith('/api/scrape-kpis'));
      await setHidden(false);
      await caughtUp;
    } finally {
      await context.close();
    }
  });

  test('phone-sized screens get the same dashboard in one column', async () => {
    await control('accesos', { servidores: [{ nombre: 'api-interna', monitor: '{monitores}/flat' },
      { nombre: 'cache-1', monitor: '{monitores}/cache' }] });
    const { context, page } = await newPage({ width: 375, height: 740 });
    try {
      await signIn(page);
      await waitForRound(page);
      const boxes = await page.locator('#tarjetas .card').evaluateAll((cs) => cs.map((c) => c.getBoundingClientRect()));
      assert.equal(boxes.length, 2);
      assert.equal(boxes[0].x, boxes[1].x);
      const overflow = await page.evaluate(() => document.documentElement.scrollWidth - document.documentElement.clientWidth);
      assert.equal(overflow, 0);
    } finally {
      await context.close();
    }
  });
});

describe('access request', () => {
  test('a person with a pending-user token sends one request, and the token is spent', async () => {
    const { context, page } = await newPage();
    try {
      const csrf = randomBytes(16).toString('hex');
      const token = await pendingToken('nuevo@example.com', 'Nuevo Pérez', csrf);
      await context.addCookies([{ name: PENDING_COOKIE, value: token, url: PORTAL, httpOnly: true, sameSite: 'Lax' }]);
      await page.goto(PORTAL + '/solicitar-acceso');
      assert.equal(await page.textContent('#nombre'), 'Nuevo Pérez');
      assert.equal(await page.textContent('#email'), 'nuevo@example.com');

      // A form whose anti-forgery value was tampered with is refused and can be sent again.
      await page.locator('input[name=csrf]').evaluate((i) => { i.value = 'otro'; });
      await page.click('button[type=submit]');
      assert.equal((await page.textContent('#error')).trim(), '✖Error de seguridad. Recarga la página.');
      assert.equal((await control('estado')).solicitudes.some((s) => s.email === 'nuevo@example.com'), false);

      await page.goto(PORTAL + '/solicitar-acceso');
      await page.fill('#mensaje', 'Soy del equipo de operaciones.');
      await page.click('button[type=submit]');
      await page.waitForSelector('#enviada');
      const sent = (await control('estado')).solicitudes.filter((s) => s.email === 'nuevo@example.com');
      assert.deepEqual(sent, [{ email: 'nuevo@example.com', nombre: 'Nuevo Pérez', mensaje: 'Soy del equipo de operaciones.' }]);
      assert.equal((await context.cookies(PORTAL)).some((c) => c.name === PENDING_COOKIE), false);

      await page.goto(PORTAL + '/solicitar-acceso');
      assert.equal(page.url(), PORTAL + '/login');
    } finally {
      await context.close();
    }
  });

  test('a person whose request is already pending is told so and gets no form', async () => {
    const { context, page } = await newPage();
    try {
      const token = await pendingToken('marta@example.com', 'Marta', randomBytes(16).toString('hex'));
      await context.addCookies([{ name: PENDING_COOKIE, value: token, url: PORTAL }]);
      await page.goto(PORTAL + '/solicitar-acceso');
      await page.waitForSelector('#ya-existe');
      assert.equal(await page.locator('form').count(), 0);
    } finally {
      await context.close();
    }
  });
});
