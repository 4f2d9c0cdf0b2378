// Processes and the browser for the page tests: the real agent and test peer as children,
// Debian's Chromium through playwright-core with a fresh profile.
import { spawn } from 'node:child_process';
import { createWriteStream } from 'node:fs';
import { mkdtemp, rm } from 'node:fs/promises';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';
import { chromium } from 'playwright-core';

export const artifacts = process.env.BROWSER_ARTIFACTS || path.resolve('browser-artifacts');
const agentBin = process.env.TESTTOOL_BIN;
const peerBin = process.env.TESTPEER_BIN;
const chromiumBin = process.env.CHROMIUM || '/usr/bin/chromium';

export const PAGE_URL = 'http://127.0.0.1:8080/';
export const AGENT_URL = 'http://127.0.0.1:8000/';

function canConnect(port) {
  return new Promise((resolve) => {
    const socket = net.connect({ host: '127.0.0.1', port });
    socket.once('connect', () => { socket.destroy(); resolve(true); });
    socket.once('error', () => resolve(false));
  });
}

// The agent of a sanitizer build (run.sh is told by TESTTOOL_SANITIZED=1) ends through its
// leak-check signal: LeakSanitizer looks at the running process, which then exits with 0.
const leakCheck = process.env.TESTTOOL_SANITIZED === '1';
const sanitizerReport = /(ERROR|WARNING): \w*Sanitizer|runtime error:/;

// A child process whose standard error goes to an artifact file and is kept for messages.
// stop() fails when the child crashed, leaked (leakChecked) or wrote a sanitizer report.
class Child {
  constructor(name, bin, args, leakChecked = false) {
    if (!bin) throw new Error(`no binary for ${name}: run the tests through run.sh`);
    this.name = name;
    this.leakChecked = leakChecked;
    this.stopping = false;
    this.stderr = '';
    this.proc = spawn(bin, args, { stdio: ['ignore', 'ignore', 'pipe'] });
    const log = createWriteStream(path.join(artifacts, `${name}.log`), { flags: 'a' });
    log.write(`--- ${bin} ${args.join(' ')}\n`);
    this.proc.stderr.on('data', (chunk) => { this.stderr += chunk; log.write(chunk); });
    this.exited = new Promise((resolve) => this.proc.once('exit', (code, signal) => { log.end(); resolve(code ?? signal); }));
  }

  // Waits until the child has written `text` to its standard error (its "ready" line).
  async waitLog(text) {
    const deadline = Date.now() + 15000;
    while (Date.now() < deadline) {
      if (this.stderr.includes(text)) return this;
      if (this.proc.exitCode !== null) throw new Error(`${this.name} ended: ${this.stderr}`);
      await sleep(20);
    }
    throw new Error(`${this.name} did not write "${text}": ${this.stderr}`);
  }

  async waitListening(port) {
    const deadline = Date.now() + 15000;
    while (Date.now() < deadline) {
      if (this.proc.exitCode !== null) throw new Error(`${this.name} ended: ${this.stderr}`);
      if (await canConnect(port)) return this;
      await sleep(50);
    }
    throw new Error(`${this.name} does not listen on ${port}: ${this.stderr}`);
  }

  async stop() {
    const running = this.proc.exitCode === null && this.proc.signalCode === null;
    if (running) {
      this.stopping = true;
      this.proc.kill(this.leakChecked ? 'SIGUSR1' : 'SIGTERM');
    }
    let timer;
    const late = new Promise((resolve) => { timer = setTimeout(() => resolve('late'), 60000); });
    const status = await Promise.race([this.exited, late]);
    clearTimeout(timer);
    if (status === 'late') {
      this.proc.kill('SIGKILL');
      await this.exited;
      throw new Error(`${this.name} did not end within 60 s of being stopped`);
    }
    if (sanitizerReport.test(this.stderr)) {
      throw new Error(`${this.name} wrote a sanitizer report:\n${this.stderr}`);
    }
    if (!this.stopping && typeof status === 'string') {
      throw new Error(`${this.name} ended by ${status}:\n${this.stderr}`);
    }
    if (running && this.leakChecked && status !== 0) {
      throw new Error(`${this.name}'s leak check ended with ${status}:\n${this.stderr}`);
    }
  }
}

// The test peer serving UDP on 127.0.0.1 and the page on 127.0.0.1:8080.
export function startPeer(args = []) {
  return new Child('testpeer', peerBin, args).waitListening(8080);
}

// The agent as the local demo runs it.
export function startAgent(args = ['-udpTestHost', '127.0.0.1', '-testServer', 'http://127.0.0.1:8080']) {
  return new Child('testtool', agentBin, args, leakCheck).waitListening(8000);
}

// One of the tests' impairment tools (run.sh names them): the seeded relay (impair_relay) or
// the userspace bottleneck (queue_link), once it has written its ready line. Its standard
// error, after stop(), holds its tallies.
const toolBins = { impair_relay: process.env.IMPAIR_RELAY_BIN, queue_link: process.env.QUEUE_LINK_BIN };
export function startTool(name, args, ready) {
  return new Child(name, toolBins[name], args).waitLog(ready);
}

// extraArgs: more Chromium switches, for a test that needs them.
export async function launchBrowser({ extraArgs = [] } = {}) {
  const profile = await mkdtemp(path.join(os.tmpdir(), 'testtool-chromium-'));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: chromiumBin,
    headless: true,
    viewport: { width: 1100, height: 900 },
    args: [
      '--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync',
      ...extraArgs,
    ],
  });
  return {
    context,
    async close() {
      await context.close();
      await rm(profile, { recursive: true, force: true });
    },
  };
}

export async function screenshot(page, name) {
  await page.screenshot({ path: path.join(artifacts, `${name}.png`), fullPage: true });
}

// Stops, when the test ends, the processes started through the function it returns (last
// started, first stopped).
export function track(t) {
  const running = [];
  t.after(async () => { for (const p of running.reverse()) await p.stop(); });
  return async (starting) => { const p = await starting; running.push(p); return p; };
}
