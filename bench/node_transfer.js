'use strict';
// Locked 256-byte record transfers from Node against the same transfers from C, in one run, and
// the event loop's delay while Node calls wait for another node.
//
//   node_transfer [--smoke | --transfers N] [--rounds R] [--in-flight K]
//
// Makes a sample board of 1,000 users and reads its USERS.DAT records round and round: from
// Node with board.read('USERS.DAT', n), K calls in flight at once (each a Promise, made on the
// addon's workers, its record converted to an object), and from C with kiv_record_read
// (bench/board_loop). Rounds alternate between the two sides; the best round of each counts.
// Prints each side's rate, the ratio Node / C (target: at least 0.4), the same for one call at
// a time, and the event loop's greatest delay while 8 reads wait 3 s for another node that
// holds their record (target: under 10 ms). Never fails on a figure.
const { execFileSync, spawn } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { monitorEventLoopDelay } = require('node:perf_hooks');
const { parseArgs } = require('node:util');

const kiv = require('kiv');

async function nodeLoop(node, transfers, inFlight) {
  const board = await kiv.openBoard(node);
  const records = await board.count('USERS.DAT');
  let next = 0;
  const worker = async () => {
    while (next < transfers) await board.read('USERS.DAT', (next++ % records) + 1);
  };
  const start = process.hrtime.bigint();
  await Promise.all(Array.from({ length: inFlight }, worker));
  const seconds = Number(process.hrtime.bigint() - start) / 1e9;
  await board.close();
  return seconds;
}

function cLoop(loop, node, transfers) {
  return Number(execFileSync(loop, [node, String(transfers)], { encoding: 'utf8' }).split(/\s+/)[1]);
}

// The greatest delay of the event loop (ms) while 8 reads wait `seconds` for another node.
async function delayWhileWaiting(peer, node, mwork, seconds) {
  const board = await kiv.openBoard(node);
  const other = spawn(
    peer,
    ['open', path.join(mwork, 'USERS.DAT'), 'r+b', '64', 'lock', '0', '256', 'wait', 'unlock', '0', '256'],
    { stdio: ['pipe', 'pipe', 'inherit'] },
  );
  let said = '';
  await new Promise((resolve) =>
    other.stdout.on('data', (data) => {
      said += data;
      if (said.includes('lock ok')) resolve();
    }),
  );
  const histogram = monitorEventLoopDelay({ resolution: 1 });
  histogram.enable();
  const reads = Promise.all(Array.from({ length: 8 }, () => board.read('USERS.DAT', 1)));
  await new Promise((resolve) => setTimeout(resolve, seconds * 1000));
  histogram.disable();
  other.stdin.end('\n');
  await reads;
  await board.close();
  return histogram.max / 1e6;
}

async function main() {
  const { values } = parseArgs({
    options: {
      makeboard: { type: 'string' },
      loop: { type: 'string' },
      peer: { type: 'string' },
      transfers: { type: 'string', default: '200000' },
      rounds: { type: 'string', default: '5' },
      'in-flight': { type: 'string', default: '64' },
      smoke: { type: 'boolean', default: false },
    },
  });
  let transfers = Number(values.transfers);
  let rounds = Number(values.rounds);
  let waitSeconds = 3;
  if (values.smoke) [transfers, rounds, waitSeconds] = [2000, 1, 0.5];
  const inFlight = Number(values['in-flight']);
  const work = fs.mkdtempSync('/tmp/kivb');
  try {
    const node = execFileSync(values.makeboard, [work, '--users', '1000'], { encoding: 'utf8' }).trim();
    const ways = [
      [`board.read, ${inFlight} in flight`, inFlight, ' (target >= 0.4)'],
      ['board.read, one at a time', 1, ''],
    ];
    const best = { C: Infinity };
    for (let round = 0; round < rounds; round++) {
      for (const [what, width] of ways)
        best[what] = Math.min(best[what] ?? Infinity, await nodeLoop(node, transfers, width));
      best.C = Math.min(best.C, cLoop(values.loop, node, transfers));
    }
    const rate = (seconds) => Math.round(transfers / seconds).toLocaleString('en');
    console.log(`C kiv_record_read: ${rate(best.C)} transfers/s`);
    for (const [what, , target] of ways) {
      console.log(`Node ${what}: ${rate(best[what])} transfers/s`);
      console.log(`ratio Node/C ${what}: ${(best.C / best[what]).toFixed(2)}${target}`);
    }
    const delay = await delayWhileWaiting(values.peer, node, path.join(work, 'BOARD', 'MWORK'), waitSeconds);
    console.log(`event loop delay while 8 calls wait for another node: ${delay.toFixed(2)} ms (target < 10)`);
  } finally {
    fs.rmSync(work, { recursive: true, force: true });
  }
}

main();
