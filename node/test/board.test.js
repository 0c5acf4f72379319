'use strict';
// The board's life: opened by node 1's directory, closed once (closing again does nothing),
// refused after its close, closed by Symbol.asyncDispose; the package as require('kiv') and as
// an ES module; the searches, the counters and the copy.
const assert = require('node:assert/strict');
const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { test } = require('node:test');

const { kiv, PACKAGE, keyOf, makeBoard, openSample, place } = require('./support.js');

test('a board closed twice closes once, and every call after its close is refused', async (t) => {
  const node = makeBoard(t);
  const board = await kiv.openBoard(node);
  assert.equal(board.closed, false);
  // A close while a call runs closes once that call has ended.
  const reading = board.read('NODE.DAT');
  const closing = board.close();
  assert.equal(board.closed, true);
  assert.equal((await reading).NodeSecurityLevel, 10);
  await closing;
  await board.close();
  const closed = { name: 'MisuseError', code: 'KIV_MISUSE', status: 8, message: 'The board is closed' };
  for (const call of [
    () => board.read('NODE.DAT'),
    () => board.readRecords('USERS.DAT', 1, 2),
    () => board.write('USERS.DAT', 1, {}),
    () => board.change('NODE.DAT', 1, 'NodeSecurityLevel', 5),
    () => board.count('USERS.DAT'),
    () => board.findUser(keyOf(1)),
    () => board.findMessage(1, 1),
    () => board.nextMessage(1, 1),
    () => board.messagesCounted(keyOf(1), keyOf(2), 1),
    () => board.adjustWaiting(keyOf(1), 1, 1),
    () => board.copyFile('NODE.DAT', 'COPY.DAT'),
  ]) {
    await assert.rejects(call, closed);
  }
  assert.throws(() => board.mainDirectory, closed);
  assert.throws(() => board.recordSize('NODE.DAT'), closed);
  assert.equal(fs.existsSync(path.join(node, 'COPY.DAT')), false);
});

test(
  'Symbol.asyncDispose closes the board',
  { skip: !Symbol.asyncDispose && 'this node has no Symbol.asyncDispose' },
  async (t) => {
    const board = await kiv.openBoard(makeBoard(t));
    await board[Symbol.asyncDispose]();
    assert.equal(board.closed, true);
    await assert.rejects(board.read('NODE.DAT'), { code: 'KIV_MISUSE' });
  },
);

test('a Board is made by openBoard alone', () => {
  assert.throws(() => new kiv.Board(), TypeError);
});

test('the package is require("kiv") and import "kiv", one and the same', async (t) => {
  // A project of the test's own that has the package among its modules.
  const project = place(t);
  fs.mkdirSync(path.join(project, 'node_modules'));
  fs.symlinkSync(PACKAGE, path.join(project, 'node_modules', 'kiv'));
  const node = makeBoard(t);
  fs.writeFileSync(
    path.join(project, 'common.cjs'),
    `
    const kiv = require('kiv');
    kiv.openBoard(process.argv[2]).then(async (board) => {
      console.log((await board.read('NODE.DAT')).NodeSecurityLevel, typeof kiv.default.openBoard);
      await board.close();
    });`,
  );
  fs.writeFileSync(
    path.join(project, 'module.mjs'),
    `
    import kiv, { openBoard, KivError, files } from 'kiv';
    const board = await openBoard(process.argv[2]);
    console.log((await board.read('NODE.DAT')).NodeSecurityLevel, kiv.openBoard === openBoard,
                typeof KivError, files().length > 0);
    await board.close();`,
  );
  const run = (file) => execFileSync(process.execPath, [path.join(project, file), node], { encoding: 'utf8' }).trim();
  assert.equal(run('common.cjs'), '10 function');
  assert.equal(run('module.mjs'), '10 true function true');
});

test('a relative node directory is taken from the current directory at the open', async (t) => {
  const node = makeBoard(t);
  const before = process.cwd();
  process.chdir(path.dirname(node));
  let board;
  try {
    board = await kiv.openBoard(path.basename(node));
  } finally {
    process.chdir(before);
  }
  // The counters open a handle of their own later, from the same place.
  await board.messagesCounted(keyOf(1), keyOf(1), 1);
  assert.equal((await board.read('USERS.DAT', 1)).MessagesPosted, 1);
  await board.close();
});

test('the searches, the counters and the copy', async (t) => {
  const { board, node } = await openSample(t);
  assert.equal(await board.findUser(keyOf(3)), 3);
  assert.equal(await board.findUser(12345), null);
  // A conference's index: the record of a number, the first at least a number.
  const entry = (number) => ({ Reserved1: Buffer.alloc(8), MessageNumber: number, Reserved2: Buffer.alloc(4) });
  await board.writeRecords('M0002.IDX', 1, [entry(10), entry(20), entry(30)]);
  assert.equal(await board.findMessage(2, 20), 2);
  assert.equal(await board.findMessage(2, 25), null);
  assert.equal(await board.nextMessage(2, 25), 3);
  assert.equal(await board.nextMessage(2, 31), null);
  // The counters number conferences from 1.
  const posted = (await board.read('USERS.DAT', 2)).MessagesPosted;
  const waiting = (await board.read('USERS.SUP', 4)).USERSSUPMESSAGE[2].WaitingMessages;
  await board.messagesCounted(keyOf(2), keyOf(4), 3);
  await board.adjustWaiting(keyOf(4), 3, 5);
  assert.equal((await board.read('USERS.DAT', 2)).MessagesPosted, posted + 1);
  assert.equal((await board.read('USERS.SUP', 4)).USERSSUPMESSAGE[2].WaitingMessages, waiting + 6);
  await board.adjustWaiting(keyOf(4), 3, -1000);
  assert.equal((await board.read('USERS.SUP', 4)).USERSSUPMESSAGE[2].WaitingMessages, 0);
  await board.copyFile('NODE.DAT', 'NODE.BAK');
  assert.deepEqual(fs.readFileSync(path.join(node, 'NODE.BAK')), fs.readFileSync(path.join(node, 'NODE.DAT')));
});
