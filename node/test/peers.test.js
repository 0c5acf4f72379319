'use strict';
// A Node node beside the board's other nodes, each a real process: a C node (tests/peer), a
// Python node (the module kiv of the same build) and privlvl.
const assert = require('node:assert/strict');
const { execFile } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { test } = require('node:test');
const { promisify } = require('node:util');

const { PRIVLVL, Peer, keyOf, openSample, stillPendingAfter } = require('./support.js');

const PYTHONPATH = process.env.KIV_PYTHONPATH;

const NODE_RECORD = ['0', '256'];
const levelIn = (node) => fs.readFileSync(path.join(node, 'NODE.DAT')).readInt16LE(119);

test('a Node node and a C node posting to one user lose no update', async (t) => {
  const { board, mwork } = await openSample(t);
  // The C node keeps user 1's MessagesPosted (byte 181 of record 1) counting up under the lock
  // of the record, while this node posts as user 1 through the counters, eight calls at a time.
  const other = new Peer(t, ['open', path.join(mwork, 'USERS.DAT'), 'r+b', '64', 'increment', '256', '181', '100']);
  await other.expect('open ok');
  // The counters number conferences from 1: conference 1's entry is the first.
  const waiting = async () => (await board.read('USERS.SUP', 2)).USERSSUPMESSAGE[0].WaitingMessages;
  const waitingBefore = await waiting();
  const batch = 8;
  const posts = 400;
  let posted = 0;
  // Both nodes at work at once, however the machine schedules them: this node goes on posting
  // until the other's counting shows in the record too.
  while (posted < posts || ((await board.read('USERS.DAT', 1)).MessagesPosted === posted && posted < 100 * posts)) {
    await Promise.all(Array.from({ length: batch }, () => board.messagesCounted(keyOf(1), keyOf(2), 1)));
    posted += batch;
  }
  other.goOn();
  const counted = Number((await other.finish()).at(-1).split(' ').at(-1));
  assert.ok(counted > 0);
  assert.equal((await board.read('USERS.DAT', 1)).MessagesPosted, posted + counted);
  // Every post counted one message waiting for user 2 in conference 1, too.
  assert.equal(await waiting(), waitingBefore + posted);
});

test(
  'a Node node and a Python node posting to one user lose no update',
  { skip: !PYTHONPATH && 'KIV_PYTHONPATH names no Python module of this build' },
  async (t) => {
    const { board, node } = await openSample(t);
    const before = (await board.read('USERS.DAT', 1)).MessagesPosted;
    // The Python node posts as user 1 through its own counters while this node does, until the
    // Python node is done.
    const pythonPosts = 300;
    const script = `import kiv, sys
with kiv.Board(sys.argv[1]) as board:
    for _ in range(${pythonPosts}):
        board.update_from_and_to(${keyOf(1)}, ${keyOf(3)}, 2)`;
    const python = promisify(execFile)('/usr/bin/python3', ['-c', script, node], {
      env: { ...process.env, PYTHONPATH },
    });
    let done = false;
    python.finally(() => {
      done = true;
    });
    let posted = 0;
    while (!done || posted < 100) {
      await Promise.all(Array.from({ length: 4 }, () => board.messagesCounted(keyOf(1), keyOf(3), 2)));
      posted += 4;
    }
    await python;
    assert.equal((await board.read('USERS.DAT', 1)).MessagesPosted, before + pythonPosts + posted);
  },
);

test('privlvl and a Node node changing the node record at once lose neither change', async (t) => {
  const { board, node } = await openSample(t, { fastHandOff: true });
  // The Node node changes ATZString over and over, each change holding the record's lock from
  // its read to its write, while privlvl, run five times one after the other, changes the
  // level, waiting whenever it finds the lock: each run finds the level that the one before it
  // left, and the last change of each node is in the record.
  const levels = [77, 78, 79, 80, 81];
  let done = false;
  const runs = (async () => {
    const said = [];
    for (const level of levels) said.push((await promisify(execFile)(PRIVLVL, [`${level}`], { cwd: node })).stdout);
    done = true;
    return said;
  })();
  let changes = 0;
  while (!done || changes < 50) await board.change('NODE.DAT', 1, 'ATZString', `ATZ${changes++ % 100}`);
  const said = await runs;
  [10, ...levels.slice(0, -1)].forEach((before, i) => {
    assert.match(said[i], new RegExp(`Node 1's security level was ${before}\\.`));
  });
  const record = await board.read('NODE.DAT');
  assert.deepEqual([record.NodeSecurityLevel, record.ATZString], [81, `ATZ${(changes - 1) % 100}`]);
  assert.equal(levelIn(node), 81);
});

test("a Node node waits while another node holds the node record, and keeps privlvl's level", async (t) => {
  const { board, node } = await openSample(t);
  const rings = (await board.read('NODE.DAT')).NumberOfRings;
  const other = new Peer(
    t,
    [
      'open',
      'NODE.DAT',
      'r+b',
      '64',
      'lock',
      ...NODE_RECORD,
      'wait',
      'write',
      '119',
      '5',
      '1',
      'unlock',
      ...NODE_RECORD,
    ],
    { cwd: node },
  );
  await other.expect('open ok', 'lock ok');
  const change = board.change('NODE.DAT', 1, 'NumberOfRings', rings + 3);
  assert.ok(await stillPendingAfter(change, 1500));
  other.goOn();
  await other.expect('written', 'unlocked');
  assert.equal(await change, rings);
  // The change read the record after the other node's write, and kept it.
  assert.equal(levelIn(node), 5);
  await promisify(execFile)(PRIVLVL, ['88'], { cwd: node });
  const record = await board.read('NODE.DAT');
  assert.deepEqual([record.NodeSecurityLevel, record.NumberOfRings], [88, rings + 3]);
});

test('privlvl waits while another node holds the node record that a Node node reads', async (t) => {
  const { board, node } = await openSample(t);
  const other = new Peer(
    t,
    ['open', 'NODE.DAT', 'r+b', '64', 'lock', ...NODE_RECORD, 'wait', 'unlock', ...NODE_RECORD],
    { cwd: node },
  );
  await other.expect('open ok', 'lock ok');
  const privlvl = promisify(execFile)(PRIVLVL, ['66'], { cwd: node });
  const read = board.read('NODE.DAT');
  assert.ok(await stillPendingAfter(privlvl, 1500));
  assert.ok(await stillPendingAfter(read, 0));
  other.goOn();
  await other.expect('unlocked');
  await privlvl;
  assert.ok([10, 66].includes((await read).NodeSecurityLevel));
  assert.equal((await board.read('NODE.DAT')).NodeSecurityLevel, 66);
});
