'use strict';
// The live-preview example as a viewer sees it: its server captures the
// (stand-in) screen, headless Chromium joins, decodes with WebCodecs from
// decoderConfig, and the first picture after joining is a key frame's.
const assert = require('node:assert/strict');
const { spawn } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { test } = require('node:test');
const { root, onWindows } = require('./helpers');
const { chromiumPath } = require('./recording');

const skip = onWindows ? 'the example\'s default machine is the Linux stand-ins'
  : process.env.TARVIM_TEST_BUILD_DIR ? 'the example loads build/Release, not the sanitizer build'
    : !chromiumPath ? 'needs chromium (apt-get install chromium)' : false;
const hasLengthPrefixedForm = fs.existsSync(path.join(root, 'webcodecs.js'));

// Starts the server on a free port; resolves with the child and its address.
function startServer(args) {
  const env = { ...process.env };
  delete env.TARVIM_SIM_SCENARIO;
  const child = spawn(process.execPath, [path.join(root, 'examples', 'live-preview', 'server.js'), '0', ...args], { env });
  const output = { stdout: '', stderr: '' };
  child.stdout.on('data', (data) => { output.stdout += data; });
  child.stderr.on('data', (data) => { output.stderr += data; });
  const exited = new Promise((resolve) => child.on('close', (status) => resolve(status)));
  const address = new Promise((resolve, reject) => {
    child.stdout.on('data', () => {
      const found = /live preview on (http:\/\/\S+)/.exec(output.stdout);
      if (found) resolve(found[1]);
    });
    exited.then((status) => reject(new Error(`server exited with ${status}\n${output.stderr}`)));
  });
  return { child, output, exited, address };
}

async function viewInChromium(args) {
  const server = startServer(args);
  const { chromium } = require('playwright-core');
  const browser = await chromium.launch({ executablePath: chromiumPath });
  try {
    const page = await browser.newPage();
    await page.goto(await server.address);
    // Until 30 pictures are decoded, or a decoder error.
    await page.waitForFunction(() => window.previewStats && (window.previewStats.decoded >= 30 || window.previewStats.errors.length > 0),
      null, { timeout: 60000, polling: 50 });
    const stats = await page.evaluate(() => window.previewStats);
    await page.close();
    server.child.kill('SIGINT');
    assert.equal(await server.exited, 0, server.output.stderr);
    return { stats, stdout: server.output.stdout };
  } finally {
    await browser.close();
    server.child.kill();
  }
}

for (const [name, args, skipForm] of [
  ['Annex B, configured from the codec string', [], false],
  ['length-prefixed, configured with the avcC record', ['--avc'], !hasLengthPrefixedForm && 'needs webcodecs.js for the length-prefixed form'],
]) {
  test(`live preview: ${name}: a viewer who joins decodes from a key frame on`, { skip: skip || skipForm, timeout: 120000 }, async () => {
    const { stats, stdout } = await viewInChromium(args);
    assert.deepEqual(stats.errors, []);
    assert.ok(stats.decoded >= 30, `${stats.decoded} pictures decoded`);
    assert.equal(stats.chunkTypes[0], 'key');
    const first = /viewer 1: first frame \((\w+)\) decoded ([\d.]+) ms after joining, (\d+) chunks skipped before its key frame/.exec(stdout);
    assert.ok(first, stdout);
    assert.equal(first[1], 'key');
    // The key frame was the one asked for at the join (the example asks for
    // no others): the chunks skipped are at most the queue's and the channel's.
    assert.ok(Number(first[3]) < 30, `${first[3]} chunks skipped`);
    const left = /viewer 1 left: (\d+) frames decoded, capture to decoded p50 ([\d.]+) ms, p90 ([\d.]+) ms, max ([\d.]+) ms/.exec(stdout);
    assert.ok(left && Number(left[1]) >= 30, stdout);
    console.log(`# live preview (${name}): join to first frame ${first[2]} ms (${first[3]} chunks skipped); capture to decoded p50 ${left[2]} ms, p90 ${left[3]} ms, max ${left[4]} ms over ${left[1]} frames`);
  });
}
