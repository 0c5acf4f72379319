'use strict';
// The handle's failures as KivError objects: the status by name and number, the fixed message,
// the host path and errno.
const assert = require('node:assert/strict');
const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { test } = require('node:test');

const { kiv, CONFERENCES, PACKAGE, makeBoard, openSample, place } = require('./support.js');

test('a board that is not there', async (t) => {
  const missing = path.join(place(t), 'NODE1');
  await assert.rejects(kiv.openBoard(missing), (error) => {
    assert.ok(error instanceof kiv.NotFoundError && error instanceof kiv.KivError && error instanceof Error);
    assert.deepEqual(
      [error.name, error.code, error.status, error.message, error.path, error.errno],
      [
        'NotFoundError',
        'KIV_NOT_FOUND',
        2,
        'Unable to open: SYSDAT2.DAT',
        path.join(missing, 'SYSDAT2.DAT'),
        os.constants.errno.ENOENT,
      ],
    );
    return true;
  });
});

test('the fixed message of each file that cannot be opened', async (t) => {
  const { board, node } = await openSample(t);
  fs.rmSync(path.join(node, 'NODE.DAT'));
  await assert.rejects(board.read('NODE.DAT'), {
    code: 'KIV_NOT_FOUND',
    message: 'Unable to open: NODE.DAT',
    errno: os.constants.errno.ENOENT,
  });
  // A configuration file is never created: NODE.DAT is still missing after a change of it.
  await assert.rejects(board.change('NODE.DAT', 1, 'NodeSecurityLevel', 20), { message: 'Unable to open: NODE.DAT' });
  assert.equal(fs.existsSync(path.join(node, 'NODE.DAT')), false);
  fs.rmSync(path.join(board.mainDirectory, 'SYSDAT1.DAT'));
  await assert.rejects(board.read('SYSDAT1.DAT'), { code: 'KIV_NOT_FOUND', message: 'Unable to open: SYSDAT1.DAT' });
});

test('records out of range, and a partial record', async (t) => {
  const { board, mwork } = await openSample(t);
  const users = await board.count('USERS.DAT');
  await assert.rejects(board.read('USERS.DAT', users + 1), (error) => {
    assert.ok(error instanceof kiv.OutOfRangeError && error instanceof kiv.KivError);
    assert.deepEqual([error.name, error.code, error.status], ['OutOfRangeError', 'KIV_OUT_OF_RANGE', 4]);
    return true;
  });
  await assert.rejects(board.readRecords('USERS.DAT', users, 2), { code: 'KIV_OUT_OF_RANGE' });
  await assert.rejects(board.read('NODE.DAT', 2), { code: 'KIV_OUT_OF_RANGE' });
  // A conference that the board lacks, for the counters (which number them from 1).
  await assert.rejects(board.messagesCounted(1, 2, CONFERENCES + 1), { code: 'KIV_OUT_OF_RANGE' });
  await assert.rejects(board.messagesCounted(1, 2, 0), { code: 'KIV_OUT_OF_RANGE' });
  // A file that ends in part of a record.
  fs.appendFileSync(path.join(mwork, 'USERS.DAT'), Buffer.alloc(100));
  assert.equal(await board.count('USERS.DAT'), users);
  await assert.rejects(board.read('USERS.DAT', users + 1), {
    name: 'MalformedError',
    code: 'KIV_MALFORMED',
    status: 5,
  });
});

test('a directory in the place of a file', async (t) => {
  const node = makeBoard(t);
  const board = await kiv.openBoard(node);
  t.after(() => board.close());
  fs.rmSync(path.join(node, 'NODE.DAT'));
  fs.mkdirSync(path.join(node, 'NODE.DAT'));
  await assert.rejects(
    board.read('NODE.DAT'),
    (error) => error instanceof kiv.KivError && error.message === 'Unable to open: NODE.DAT',
  );
});

// Whether every directory above `file` lets other users through, as the user nobody needs.
function reachableByOthers(file) {
  for (let directory = path.dirname(file); ; directory = path.dirname(directory)) {
    if ((fs.statSync(directory).mode & 0o001) === 0) return false;
    if (directory === path.dirname(directory)) return true;
  }
}

test(
  'a user who may only read the board reads it, and a write is refused as no permission',
  {
    skip:
      (process.getuid?.() !== 0 && 'runs as root, who plays the user nobody') ||
      (!reachableByOthers(PACKAGE) && 'the package lies in a directory that the user nobody cannot reach'),
  },
  async (t) => {
    const node = makeBoard(t);
    // Every directory of the board open to others, every file readable and no more.
    const top = path.dirname(node);
    for (const directory of [top, node, path.join(top, 'BOARD'), path.join(top, 'BOARD', 'MWORK')]) {
      fs.chmodSync(directory, 0o755);
      for (const name of fs.readdirSync(directory)) {
        const file = path.join(directory, name);
        if (fs.statSync(file).isFile()) fs.chmodSync(file, 0o644);
      }
    }
    const script = `
      const kiv = require(${JSON.stringify(PACKAGE)});
      kiv.openBoard(process.argv[1]).then(async (board) => {
        const user = await board.read('USERS.DAT', 1);
        const refused = await board.change('USERS.DAT', 1, 'MessagesPosted', 9).catch((error) => error);
        console.log(JSON.stringify([user.MessagesPosted, refused.name, refused.code, refused.message, refused.errno]));
        await board.close();
      });`;
    const said = execFileSync(process.execPath, ['-e', script, node], { uid: 65534, gid: 65534, encoding: 'utf8' });
    const [posted, name, code, message, errno] = JSON.parse(said);
    assert.deepEqual(
      [posted, name, code, message],
      [0, 'NoPermissionError', 'KIV_NO_PERMISSION', 'Unable to open: USERS.DAT'],
    );
    assert.ok([os.constants.errno.EPERM, os.constants.errno.EACCES].includes(errno), `errno ${errno}`);
  },
);
