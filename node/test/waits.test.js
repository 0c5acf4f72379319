'use strict';
// Waits for another node off the event loop: the loop keeps serving while calls wait, an
// AbortSignal ends a wait with nothing held and nothing written, and a wait ends at the board's
// bound. The other node is a real process (tests/peer) holding a record's lock.
const assert = require('node:assert/strict');
const path = require('node:path');
const { test } = require('node:test');

const { kiv, Peer, makeBoard, openSample, stillPendingAfter } = require('./support.js');

const RECORD_1 = ['0', '256'];

// Another node holding the lock of USERS.DAT's record 1 until it is told to go on.
async function holder(t, mwork) {
  const other = new Peer(t, [
    'open',
    path.join(mwork, 'USERS.DAT'),
    'r+b',
    '64',
    'lock',
    ...RECORD_1,
    'wait',
    'unlock',
    ...RECORD_1,
  ]);
  await other.expect('open ok', 'lock ok');
  return other;
}

// Whether the lock of record 1 is free for a new node now.
async function recordIsFree(t, mwork) {
  const prober = new Peer(t, ['open', path.join(mwork, 'USERS.DAT'), 'r+b', '64', 'lock', ...RECORD_1]);
  await prober.expect('open ok');
  const answer = await prober.line();
  await prober.finish();
  return answer === 'lock ok';
}

// The greatest lateness of a 20 ms interval timer while `promise` is pending.
async function timerLatenessWhile(promise) {
  let latest = 0;
  let last = performance.now();
  const timer = setInterval(() => {
    const now = performance.now();
    latest = Math.max(latest, now - last - 20);
    last = now;
  }, 20);
  try {
    await promise;
  } finally {
    clearInterval(timer);
  }
  return latest;
}

test('the event loop keeps serving while eight reads wait 3 s for another node', async (t) => {
  const { board, mwork } = await openSample(t);
  const other = await holder(t, mwork);
  const started = performance.now();
  const reads = Promise.all(Array.from({ length: 8 }, () => board.read('USERS.DAT', 1)));
  setTimeout(() => other.goOn(), 3000);
  // Calls that need no wait go on meanwhile, not behind the waiting ones.
  const others = (async () => {
    for (let n = 2; n <= 6; n++) await board.change('USERS.DAT', n, 'MessagesPosted', 40 + n);
    return performance.now() - started;
  })();
  const lateness = await timerLatenessWhile(reads);
  const othersTook = await others;
  assert.ok(othersTook < 2000, `the other calls ended while the reads waited (in ${othersTook} ms)`);
  const waited = performance.now() - started;
  assert.ok(waited >= 2900, `the reads waited for the other node (${waited} ms)`);
  // A generous bound: a loop blocked by the waits would be late by the whole 3 s.
  assert.ok(lateness < 1000, `the timer fired on time while the reads waited (late by ${lateness} ms)`);
  assert.equal((await reads).length, 8);
});

test('an abort ends a wait with no lock held and nothing written', async (t) => {
  const { board, mwork } = await openSample(t);
  const before = await board.read('USERS.DAT', 1);
  const other = await holder(t, mwork);
  const controller = new AbortController();
  const calls = [
    board.read('USERS.DAT', 1, { signal: controller.signal }),
    board.write(
      'USERS.DAT',
      1,
      { ...before, MessagesPosted: before.MessagesPosted + 9 },
      { signal: controller.signal },
    ),
    board.change('USERS.DAT', 1, 'MessagesPosted', 12345, { signal: controller.signal }),
  ];
  assert.ok(await stillPendingAfter(Promise.any(calls), 500));
  const reason = new Error('the caller gave up');
  const aborted = performance.now();
  controller.abort(reason);
  for (const call of calls) {
    await assert.rejects(
      call,
      (error) => error.name === 'AbortError' && error.code === 'ABORT_ERR' && error.cause === reason,
    );
  }
  // The bound of an abort's delay is one attempt's wait, a second.
  const took = performance.now() - aborted;
  assert.ok(took < 3000, `the abort ended the waits (in ${took} ms)`);
  other.goOn();
  await other.expect('unlocked');
  // Nothing of this node holds the record or comes to it later, and nothing was written.
  await new Promise((resolve) => setTimeout(resolve, 1500));
  assert.ok(await recordIsFree(t, mwork));
  assert.equal((await board.read('USERS.DAT', 1)).MessagesPosted, before.MessagesPosted);
});

test('a signal aborted before the call refuses it at once', async (t) => {
  const { board } = await openSample(t);
  const signal = AbortSignal.abort();
  await assert.rejects(board.change('NODE.DAT', 1, 'NodeSecurityLevel', 99, { signal }), { name: 'AbortError' });
  await assert.rejects(board.messagesCounted(1, 2, 1, { signal }), { name: 'AbortError' });
  assert.equal((await board.read('NODE.DAT')).NodeSecurityLevel, 10);
});

test("a wait ends at the board's bound as held, and the board goes on", async (t) => {
  const { board, mwork } = await openSample(t, { waitSeconds: 2 });
  const other = await holder(t, mwork);
  const started = performance.now();
  await assert.rejects(board.read('USERS.DAT', 1), { name: 'HeldError', code: 'KIV_HELD', status: 1 });
  const waited = performance.now() - started;
  assert.ok(waited >= 1900 && waited < 5000, `waited about the bound (${waited} ms)`);
  // Other records are not held.
  assert.equal((await board.readRecords('USERS.DAT', 2, 2)).length, 2);
  other.goOn();
  await other.expect('unlocked');
  await board.read('USERS.DAT', 1);
});

test('a file that another node opened denying others is waited for, until the bound or an abort', async (t) => {
  const node = makeBoard(t);
  const users = path.join(path.dirname(node), 'BOARD', 'MWORK', 'USERS.DAT');
  // The other node opens USERS.DAT denying reads and writes to others before this node opens it.
  const other = new Peer(t, ['open', users, 'r+b', '16', 'wait', 'close']);
  await other.expect('open ok');
  const board = await kiv.openBoard(node, { waitSeconds: 2 });
  t.after(() => board.close());
  await assert.rejects(board.read('USERS.DAT', 1), { name: 'HeldError', code: 'KIV_HELD' });
  const controller = new AbortController();
  const read = board.read('USERS.DAT', 1, { signal: controller.signal });
  setTimeout(() => controller.abort(), 300);
  await assert.rejects(read, { name: 'AbortError' });
  other.goOn();
  await other.expect('closed');
  assert.equal(typeof (await board.read('USERS.DAT', 1)).MessagesPosted, 'number');
});
