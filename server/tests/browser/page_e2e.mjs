// The browser page in headless Chromium against a real ondara-server and ondara-cli on
// 127.0.0.1: two tabs join two rooms, one sending Opus and one PCM16, each with a desktop
// client that plays a tone and records what it hears. The desktop recordings must hold the
// fake microphone's beeps, the pages' own output the desktop tones, both sides must show round
// trip times, and closing a tab must make its desktop client log the departure.
//
// usage: node page_e2e.mjs --server PATH --cli PATH --web-root DIR
// Exits 0 when every check passed, 1 when one failed, 77 (skipped) without Chromium.

import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';

import { blockwise_tone_magnitude, find_beeps, read_float_wav, rms, tone_magnitude } from './signal.mjs';

const skip_code = 77;
const overall_limit_ms = 150000;
const step_limit_ms = 20000;
const chromium_path = process.env.ONDARA_CHROMIUM || '/usr/bin/chromium';
const chromium_flags = [
  '--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync',
  '--use-fake-ui-for-media-stream', '--use-fake-device-for-media-stream', '--autoplay-policy=no-user-gesture-required',
];
// Chromium's fake microphone: a square wave at 400 Hz (between 0 and full scale), switched on
// for about 20 ms every 500 ms.
const beep_hz = 400;
const beep_period_ms = 500;

function options() {
  const args = process.argv.slice(2);
  const value = (name) => {
    const at = args.indexOf(name);
    if (at < 0 || at + 1 >= args.length) throw new Error(`usage: page_e2e.mjs --server PATH --cli PATH --web-root DIR (${name} missing)`);
    return args[at + 1];
  };
  return { server: value('--server'), cli: value('--cli'), web_root: value('--web-root') };
}

let passed = 0;
let failed = 0;
function check(ok, what) {
  if (ok) ++passed;
  else ++failed;
  console.log(`${ok ? 'ok' : 'not ok'} - ${what}`);
}

// A child process whose standard output is read line by line.
class Child {
  constructor(name, binary, args) {
    this.name = name;
    this.lines = [];
    this.waiters = [];
    this.process = spawn(binary, args, { stdio: ['ignore', 'pipe', 'inherit'] });
    this.exited = new Promise((resolve) => this.process.on('exit', resolve));
    readline.createInterface({ input: this.process.stdout }).on('line', (line) => {
      console.log(`[${name}] ${line}`);
      this.lines.push(line);
      for (const waiter of [...this.waiters]) waiter();
    });
  }

  // The first line (seen so far or arriving within the limit) that matches, or null.
  wait_for(pattern, limit_ms = step_limit_ms) {
    return new Promise((resolve) => {
      const look = () => {
        const line = this.lines.find((candidate) => pattern.test(candidate));
        if (line === undefined) return false;
        this.waiters = this.waiters.filter((waiter) => waiter !== look);
        clearTimeout(timer);
        resolve(line);
        return true;
      };
      const timer = setTimeout(() => {
        this.waiters = this.waiters.filter((waiter) => waiter !== look);
        resolve(null);
      }, limit_ms);
      if (!look()) this.waiters.push(look);
    });
  }

  async stop() {
    if (this.process.exitCode === null && this.process.signalCode === null) this.process.kill('SIGTERM');
    await this.exited;
  }
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

async function join_page(context, base, room, name, pcm16) {
  const page = await context.newPage();
  page.on('console', (message) => console.log(`[page ${name}] ${message.text()}`));
  page.on('pageerror', (error) => console.log(`[page ${name}] error: ${error.message}`));
  await page.goto(`${base}/app.html?room=${encodeURIComponent(room)}`);
  check(await page.inputValue('#room') === room, `${name}: the room comes from the link`);
  await page.fill('#name', name);
  if (pcm16) await page.check('#pcm16');
  await page.click('#join');
  const connected = await page.waitForFunction(() => document.getElementById('status').textContent === '● Connected',
                                               null, { timeout: step_limit_ms }).then(() => true, () => false);
  check(connected, `${name}: the page shows it is connected`);
  return page;
}

// The page's figures for its one peer, the highest its meter showed, and one second of what it
// plays.
async function page_hearing(page) {
  return page.evaluate(async () => {
    const session = window.ondara.session;
    const [peer] = [...session.peers.values()];
    let highest_level = 0;
    const watch = setInterval(() => {
      highest_level = Math.max(highest_level, peer.level);
    }, 50);
    const recording = await session.record_output(48000);
    clearInterval(watch);
    return { codec: session.codec, peer: { ...peer }, highest_level, left: Array.from(recording.left) };
  });
}

function check_tone_heard(name, hearing, tone_hz) {
  const samples = Float32Array.from(hearing.left);
  const { held, target, concealed, underruns } = hearing.peer;
  let sounding = 0;
  for (let i = 0; i + 480 <= samples.length; i += 480) sounding += rms(samples.subarray(i, i + 480)) > 0.1 ? 1 : 0;
  console.log(`${name}: buffer ${held}/${target} frames, concealed ${concealed}, dropouts ${underruns}, ${sounding}% of 10 ms blocks sounding`);
  // 40 ms blocks resolve 25 Hz, well inside the 20 % to the frequencies compared against.
  const magnitude = (hz) => blockwise_tone_magnitude(samples, hz, 48000, 1920);
  const at_tone = magnitude(tone_hz);
  const off_tone = Math.max(...[0.75, 0.8, 1.2, 1.25].map((f) => magnitude(tone_hz * f)));
  // A steady tone gives 0.25 here; a loaded machine (or a sanitizer build of the client) leaves
  // gaps that lower it, but never the margin over the frequencies beside it.
  check(at_tone > 0.01 && at_tone > 5 * off_tone,
        `${name}: the page plays the desktop client's ${tone_hz} Hz tone (${at_tone.toFixed(3)} against ${off_tone.toFixed(3)} off the tone)`);
  check(hearing.highest_level > 0.2, `${name}: the peer's meter moves (up to ${hearing.highest_level.toFixed(2)})`);
  check(hearing.peer.rtt_us > 0, `${name}: the page measured a round trip (${hearing.peer.rtt_us} µs)`);
  check(hearing.peer.received > 0, `${name}: the peer's buffer received ${hearing.peer.received} frames`);
}

// The desktop client's recording of a page that was in its room for `seconds`: a beep about
// every half second (a loaded machine's dropouts may swallow or split some), each one a 400 Hz
// square wave, whose third harmonic shows as well.
function check_beeps_recorded(name, wav_path, seconds) {
  const { rate, samples } = read_float_wav(wav_path);
  const beeps = find_beeps(samples, rate);
  const expected = (seconds * 1000) / beep_period_ms;
  check(beeps.length >= 0.4 * expected && beeps.length <= 2 * expected,
        `${name}: the recording holds the fake microphone's beeps (${beeps.length} found, about ${expected.toFixed(0)} sent)`);
  // Each beep lasts about 20 ms: eight periods, enough to tell 400 Hz from 100 Hz beside it.
  const parts = beeps.map((beep) => samples.subarray(beep.start, beep.end)).filter((part) => part.length >= rate / 50);
  const magnitude = (hz) => parts.reduce((sum, part) => sum + tone_magnitude(part, hz, rate), 0) / parts.length;
  const fundamental = magnitude(beep_hz);
  const neighbours = Math.max(...[300, 500, 700].map(magnitude));
  const third = magnitude(3 * beep_hz);
  const third_neighbours = Math.max(...[1100, 1300].map(magnitude));
  check(parts.length > 0 && fundamental > 5 * neighbours && third > 3 * third_neighbours,
        `${name}: the beeps are a ${beep_hz} Hz square wave (${beep_hz} Hz ${fundamental.toFixed(3)} against ` +
        `${neighbours.toFixed(3)} nearby, ${3 * beep_hz} Hz ${third.toFixed(3)} against ${third_neighbours.toFixed(3)})`);
  check(rms(samples) < 0.6, `${name}: the recording is not a constant full-scale signal`);
}

async function run(chromium, paths, scratch) {
  const server = new Child('server', paths.server, ['--listen', '127.0.0.1:0', '--udp-port', '0', '--web-root', paths.web_root]);
  const children = [server];
  let context = null;
  try {
    const listening = await server.wait_for(/^signaling on 127\.0\.0\.1:\d+$/);
    if (!listening) throw new Error('the server did not start');
    const address = listening.slice('signaling on '.length);
    const rooms = [
      { room: 'e2e-opus', cli_name: 'cli-opus', page_name: 'web-opus', tone_hz: 440, pcm16: false },
      { room: 'e2e-pcm16', cli_name: 'cli-pcm16', page_name: 'web-pcm16', tone_hz: 660, pcm16: true },
    ];
    for (const r of rooms) {
      r.wav = path.join(scratch, `${r.room}.wav`);
      const args = ['--server', address, '--room', r.room, '--name', r.cli_name, '--audio', 'virtual',
                    '--tone', String(r.tone_hz), '--output-file', r.wav, '--stats', '--duration', '100'];
      if (r.pcm16) args.push('--pcm16');
      r.cli = new Child(r.cli_name, paths.cli, args);
      children.push(r.cli);
      check(await r.cli.wait_for(/^joined room /) !== null, `${r.cli_name} joined`);
    }

    context = await chromium.launchPersistentContext(path.join(scratch, 'profile'), {
      executablePath: chromium_path, headless: true, args: chromium_flags, locale: 'en-US',
    });
    const opus_offered = await (async () => {
      const page = context.pages()[0] || await context.newPage();
      await page.goto(`http://${address}/app.html`);
      return page.evaluate(async () => (await import('./session.js')).opus_supported());
    })();
    console.log(`Opus in 2.5 ms frames offered by this Chromium: ${opus_offered}`);

    for (const r of rooms) {
      r.page = await join_page(context, `http://${address}`, r.room, r.page_name, r.pcm16);
      r.joined_at = Date.now();
      const line = await server.wait_for(new RegExp(`^join room ${r.room}: ${r.page_name}#\\d+$`));
      check(line !== null, `${r.page_name}: the server logged the join`);
      r.page_id = line ? Number(line.split('#')[1]) : 0;
      const kind = await r.cli.wait_for(new RegExp(`^peer joined: ${r.page_name}#${r.page_id} \\(ブラウザ\\)$`));
      check(kind !== null, `${r.cli_name} sees ${r.page_name} as a browser participant`);
    }

    // Let the jitter buffers settle and a few pings go both ways.
    await sleep(5000);
    for (const r of rooms) {
      const hearing = await page_hearing(r.page);
      check(hearing.codec === (r.pcm16 || !opus_offered ? 5 : 4), `${r.page_name} sends codec byte ${hearing.codec}`);
      check_tone_heard(r.page_name, hearing, r.tone_hz);
    }
    await sleep(4000);
    for (const r of rooms) {
      const stats = r.cli.lines.filter((line) => line.includes(`[${r.page_name}#${r.page_id} relay rtt=`));
      const rtts = stats.map((line) => Number(/rtt=([\d.]+)ms/.exec(line)[1]));
      check(rtts.some((rtt) => rtt > 0), `${r.cli_name} measured round trips to the page (${rtts.join(', ')} ms)`);
    }

    for (const r of rooms) {
      await r.page.close();
      r.seconds = (Date.now() - r.joined_at) / 1000;
      check(await r.cli.wait_for(new RegExp(`^peer left: ${r.page_name}#${r.page_id}$`)) !== null,
            `closing ${r.page_name}'s tab makes ${r.cli_name} log that the peer left`);
    }
    for (const r of rooms) {
      await r.cli.stop();
      check_beeps_recorded(`${r.cli_name} (${r.pcm16 ? 'PCM16' : 'Opus'} from the page)`, r.wav, r.seconds);
    }
  } finally {
    if (context) await context.close();
    for (const child of children) await child.stop();
  }
}

async function main() {
  if (!fs.existsSync(chromium_path)) {
    console.log(`SKIPPED: no Chromium at ${chromium_path} (install Debian's chromium, or set ONDARA_CHROMIUM)`);
    return skip_code;
  }
  const paths = options();
  let chromium;
  try {
    ({ chromium } = await import('playwright-core'));
  } catch (error) {
    console.log(`playwright-core is not installed next to this script: run scripts/setup (${error.message})`);
    return 1;
  }
  const scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'ondara-page-e2e-'));
  const limit = setTimeout(() => {
    console.log(`not ok - the test did not finish within ${overall_limit_ms / 1000} s`);
    process.exit(1);
  }, overall_limit_ms);
  try {
    await run(chromium, paths, scratch);
  } catch (error) {
    check(false, `the run went through (${error.message})`);
  } finally {
    clearTimeout(limit);
    fs.rmSync(scratch, { recursive: true, force: true });
  }
  console.log(`${passed} passed, ${failed} failed`);
  return failed === 0 ? 0 : 1;
}

process.exitCode = await main();
