// The test page in Chromium against the real agent and test peer: both probes end to end,
// a peer that behaves like a SIP ALG or a firewall, a missing agent, the agent's 502 answers,
// and the page loaded through the agent's own pass-through.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';

import { AGENT_URL, PAGE_URL, launchBrowser, screenshot, startAgent, startPeer, track } from './harness.mjs';

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser?.close(); });

async function openPage(t, url = PAGE_URL) {
  const page = await browser.context.newPage();
  t.after(() => page.close());
  const response = await page.goto(url);
  assert.equal(response.status(), 200, `${url} answered ${response.status()}`);
  return page;
}

async function agentFound(page) {
  await page.locator('#agent-status', { hasText: 'The agent is running' }).waitFor();
}

async function runAlg(page) {
  await page.click('#alg-run');
  await page.locator('#alg-verdict').waitFor({ state: 'visible', timeout: 20000 });
  return page.locator('#alg-verdict').innerText();
}

async function runPorts(page, { slow = false } = {}) {
  await page.click('#ports-run');
  if (slow) {
    // A run that waits for a silent port shows its progress meanwhile.
    assert.match(await page.locator('#ports-elapsed').innerText(), /^Testing 51 ports, up to 5 tries each… \d+ of 51 done, 0:0\d so far/);
    assert.ok(await page.locator('#ports-grid li[data-state="waiting"]').count() > 40);
  }
  await page.locator('#ports-verdict').waitFor({ state: 'visible', timeout: 300000 });
  const states = await page.$$eval('#ports-grid li', (cells) => cells.map((c) => [Number(c.dataset.port), c.dataset.state]));
  return { verdict: await page.locator('#ports-verdict').innerText(), states };
}

function count(states, state) {
  return states.filter(([, s]) => s === state).length;
}

test('page from the test peer: no ALG seen and all 51 ports passed', async (t) => {
  const start = track(t);
  await start(startPeer());
  await start(startAgent());
  const page = await openPage(t);
  await agentFound(page);

  assert.match(await runAlg(page), /No SIP ALG seen/);
  assert.equal(await page.locator('#alg-rows tr').count() > 25, true);
  assert.equal(await page.locator('#alg-rows tr.changed, #alg-rows tr.added, #alg-rows tr.removed').count(), 0);

  const { verdict, states } = await runPorts(page);
  assert.match(verdict, /All 51 ports passed/);
  assert.equal(states.length, 51);
  assert.equal(count(states, 'passed'), 51);
  await screenshot(page, 'no-alg-all-ports');
});

test('peer rewriting like a SIP ALG: the page names each rewritten header', async (t) => {
  const start = track(t);
  // An address as long as the agent's own: the peer cuts a rewrite that grows to the base64
  // bound of the INVITE as it arrived, which would cut its last SDP line.
  await start(startPeer(['-alg', 'rewrite', '-algAddr', '192.0.2.7']));
  await start(startAgent());
  const page = await openPage(t);
  await agentFound(page);

  const verdict = await runAlg(page);
  assert.match(verdict, /A SIP ALG rewrote the INVITE/);
  const items = await page.locator('#alg-verdict li').allInnerTexts();
  for (const name of ['Via', 'Contact', 'SDP o= line', 'SDP c= line']) {
    const item = items.find((i) => i.startsWith(name + ':'));
    assert.ok(item, `${name} missing in ${JSON.stringify(items)}`);
    assert.match(item, /127\.0\.0\.1.* became .*192\.0\.2\.7/);
  }
  assert.ok(!items.some((i) => /^(From|To|Call-ID|CSeq):/.test(i)), JSON.stringify(items));
  assert.equal(await page.locator('#alg-rows tr.changed').count(), items.length);
  assert.ok(await page.locator('#alg-rows tr.changed mark').count() > 0);

  const { verdict: ports } = await runPorts(page);
  assert.match(ports, /All 51 ports passed/);
  await screenshot(page, 'alg-rewrite');
});

test('silent ports: no answer on 5060, and the silent echo ports called blocked only after all their tries', async (t) => {
  const start = track(t);
  await start(startPeer(['-silent', '5060,15500,18000']));
  await start(startAgent());
  const page = await openPage(t);
  await agentFound(page);

  assert.match(await runAlg(page), /No answer from the test peer/);
  assert.equal(await page.locator('#alg-compare').isVisible(), false);

  const { verdict, states } = await runPorts(page, { slow: true });
  assert.match(verdict, /^UDP ports 15500 and 18000 are blocked: no echo in 5 tries each, 1 s apart\. 49 of 51 ports passed\./);
  assert.match(verdict, /Open UDP ports 15500 and 18000/);
  assert.deepEqual(states.filter(([, s]) => s === 'blocked'), [[15500, 'blocked'], [18000, 'blocked']]);
  assert.equal(count(states, 'passed'), 49);
  await screenshot(page, 'silent-ports');
});

test('agent not running: the page says how to start it, then finds it once started', async (t) => {
  const start = track(t);
  await start(startPeer());
  const page = await openPage(t);

  const status = page.locator('#agent-status');
  await status.filter({ hasText: 'not running' }).waitFor();
  const help = await page.locator('#agent-help').innerText();
  assert.match(help, /Start the agent program, testtool/);
  assert.match(help, /choose Allow/);
  assert.equal(await page.locator('#alg-run').isDisabled(), true);
  assert.equal(await page.locator('#ports-run').isDisabled(), true);
  await screenshot(page, 'agent-missing');

  // Started later, the agent is found without a reload.
  const agent = await start(startAgent());
  await status.filter({ hasText: 'The agent is running' }).waitFor({ timeout: 15000 });
  assert.equal(await page.locator('#agent-help').isVisible(), false);

  // Gone again: the probe ends in a sentence, and the page tells again how to start it.
  await agent.stop();
  const { verdict, states } = await runPorts(page);
  assert.match(verdict, /^The page could not reach the agent at http:\/\/127\.0\.0\.1:8000\. Check that the agent is still running/);
  assert.equal(count(states, 'untried'), 51);
  await status.filter({ hasText: 'not running' }).waitFor();
  assert.equal(await page.locator('#agent-help').isVisible(), true);
});

test('the agent\'s 502 answers are shown as plain sentences', async (t) => {
  const start = track(t);
  await start(startPeer());
  // A bare IPv6 address cannot be dialled: both probes answer 502.
  await start(startAgent(['-udpTestHost', '::1', '-testServer', 'http://127.0.0.1:8080']));
  const page = await openPage(t);
  await agentFound(page);

  const alg = await runAlg(page);
  assert.match(alg, /^The agent could not reach the test peer \(dial udp.*5060.*\)\./);
  const { verdict, states } = await runPorts(page);
  assert.match(verdict, /^The agent could not reach the test peer \(dial udp.*15000.*\)\./);
  assert.equal(count(states, 'untried'), 51);
});

test('the same page loaded through the agent works as well', async (t) => {
  const start = track(t);
  await start(startPeer());
  await start(startAgent());
  const page = await openPage(t, AGENT_URL);
  await agentFound(page);
  assert.match(await page.locator('#agent-status').innerText(), /\(http:\/\/127\.0\.0\.1:8000\)/);

  assert.match(await runAlg(page), /No SIP ALG seen/);
  const { verdict, states } = await runPorts(page);
  assert.match(verdict, /All 51 ports passed/);
  assert.equal(count(states, 'passed'), 51);
  await screenshot(page, 'through-agent');
});
